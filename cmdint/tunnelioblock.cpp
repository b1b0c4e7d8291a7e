/*
 * Constructors and type names of the message classes. Each subclass constructor passes its fixed
 * block class to tunnelIOBlock and stores its enum value in the shared mType. getTypeString maps
 * that value back to a name, which the log dump uses and which the admin tool uses for its step
 * names. A value outside the enum yields ErrorType.
 */
#include "tunnelcommand.h"
#include "tunnelpacket.h"
#include "tunnelparameters.h"
#include "tunnelresponse.h"

tunnelIOBlock::tunnelIOBlock(IOBlockClass aClass) : mClass(aClass) {}

tunnelIOBlock::~tunnelIOBlock() = default;

QString tunnelIOBlock::getTypeString()
{
    // The base has no type names, so toString shows an empty type for a plain tunnelIOBlock.
    return QString();
}

QVariant tunnelIOBlock::getParam(QString key)
{
    return mParameters[key];
}

tunnelCommand::tunnelCommand(CommandType aType) : tunnelIOBlock(Command)
{
    mType = aType;
}

QString tunnelCommand::getTypeString()
{
    switch (mType) {
    case Unknown:
        return QStringLiteral("Unknown");
    case OpenTun:
        return QStringLiteral("OpenTun");
    case CloseTun:
        return QStringLiteral("CloseTun");
    case ConfigureTun:
        return QStringLiteral("ConfigureTun");
    case DeconfigureTun:
        return QStringLiteral("DeconfigureTun");
    case GetConfigInfo:
        return QStringLiteral("GetConfigInfo");
    default:
        return QStringLiteral("ErrorType");
    }
}

tunnelResponse::tunnelResponse(ResponseType aType) : tunnelIOBlock(Response)
{
    mType = aType;
}

// The caller owns the returned object, allocated with new.
tunnelResponse *tunnelResponse::failed(const QString &errorInfo)
{
    auto *response = new tunnelResponse(Failed);
    // QLatin1String turns the char array key into the QString the parameter map is keyed by.
    response->mParameters.insert(QLatin1String(tunnelParameters::ErrorInfo), errorInfo);
    return response;
}

// The response texts carry their own line end; the message dump relies on it.
QString tunnelResponse::getTypeString()
{
    switch (mType) {
    case Unknown:
        return QStringLiteral("Unknown\n");
    case Ok:
        return QStringLiteral("Ok\n");
    case Failed:
        return QStringLiteral("Failed\n");
    default:
        return QStringLiteral("ErrorType\n");
    }
}

tunnelPacket::tunnelPacket(PacketType aType) : tunnelIOBlock(Packet)
{
    mType = aType;
}

QString tunnelPacket::getTypeString()
{
    switch (mType) {
    case Unknown:
        return QStringLiteral("Unknown");
    case NetPacket:
        return QStringLiteral("NetPacket");
    default:
        return QStringLiteral("ErrorType");
    }
}
