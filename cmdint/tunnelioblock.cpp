#include "tunnelcommand.h"
#include "tunnelpacket.h"
#include "tunnelresponse.h"

tunnelIOBlock::tunnelIOBlock(IOBlockClass aClass) : mClass(aClass) {}
tunnelIOBlock::~tunnelIOBlock() = default;
QString tunnelIOBlock::getTypeString() { return QString(); }
QVariant tunnelIOBlock::getParam(QString key) { return mParameters[key]; }

tunnelCommand::tunnelCommand(CommandType aType) : tunnelIOBlock(Command) { mType = aType; }
QString tunnelCommand::getTypeString() { return QString(); }
tunnelResponse::tunnelResponse(ResponseType aType) : tunnelIOBlock(Response) { mType = aType; }
QString tunnelResponse::getTypeString() { return QString(); }
tunnelPacket::tunnelPacket(PacketType aType) : tunnelIOBlock(Packet) { mType = aType; }
QString tunnelPacket::getTypeString() { return QString(); }
