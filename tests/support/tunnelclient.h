#ifndef TUNNELCLIENT_H
#define TUNNELCLIENT_H

// A small client of the service's command interface, for tests and
// benchmarks. Header only (Qt Core and Network); it has its own encoder and
// decoder, written from the wire format alone, so it also checks the
// service's codec from the outside.
//
// Wire format: every message is a frame, an 8-byte little-endian signed body
// length followed by the body. The body is the class byte (0 command,
// 1 response, 2 packet), the type byte, then QDataStream pairs (Qt 5.15
// default version, big-endian) of QString key and QVariant value, in key order.
//
// Waiting runs a local event loop, so the same client works against a
// service in another process and against acceptor/connection objects living
// in the test's own process. Every wait is bounded by its timeout.
//
// Typical use:
//
//     TunnelClient client;
//     QVERIFY(client.connectToService());              // "/tmp/orbistuncmdint"
//     TunnelMessage closed = client.command(TunnelClient::CloseTun);
//     QVERIFY(closed.isFailed());                      // Failed response with the same CommandId
//     QString name = client.openTunnel();              // OpenTun: the interface's name, or ""
//     client.sendPacket(ipPacket);                     // a NetPacket to the service
//     QByteArray packet;
//     QVERIFY(client.waitForPacket(packet));           // the next NetPacket from the service
//
// Messages arrive in one stream; waitForResponse and waitForPacket each take
// the oldest message of their kind and leave the others queued. In bulk use,
// write with sendRaw(frames...) or sendPackets and collect with takePackets.
#include <QByteArray>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QList>
#include <QLocalSocket>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <QtEndian>

#include <functional>

struct TunnelMessage
{
    enum MessageClass : qint8 { Invalid = -1, Command = 0, Response = 1, Packet = 2 };

    qint8 messageClass = Invalid;
    qint8 type = 0;
    QVariantMap parameters;

    bool isValid() const { return messageClass != Invalid; }
    bool isResponse() const { return messageClass == Response; }
    bool isPacket() const { return messageClass == Packet; }
    bool isOk() const { return isResponse() && type == 1; }
    bool isFailed() const { return isResponse() && type == 2; }
    quint32 commandId() const { return parameters.value(QStringLiteral("CommandId")).toUInt(); }
    QString errorInfo() const { return parameters.value(QStringLiteral("ErrorInfo")).toString(); }
    QByteArray packetBody() const { return parameters.value(QStringLiteral("PacketBody")).toByteArray(); }
};

class TunnelClient
{
public:
    static constexpr const char *kServiceName = "/tmp/orbistuncmdint";
    static constexpr int kDefaultTimeoutMs = 10000;

    enum CommandType : qint8 {
        UnknownCommand = 0,
        OpenTun = 1,
        CloseTun = 2,
        ConfigureTun = 3,
        DeconfigureTun = 4,
        GetConfigInfo = 5
    };
    enum ResponseType : qint8 { Ok = 1, Failed = 2 };
    enum PacketType : qint8 { NetPacket = 1 };

    // --- Encoding and decoding, usable without a connection ---

    static QByteArray encodeBody(qint8 messageClass, qint8 type, const QVariantMap &parameters)
    {
        QByteArray body;
        QDataStream stream(&body, QIODevice::WriteOnly);
        stream << messageClass << type;
        for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it)
            stream << it.key() << it.value();
        return body;
    }

    // The 8-byte little-endian header announcing length, whatever the body.
    static QByteArray header(qint64 length)
    {
        QByteArray bytes(8, '\0');
        qToLittleEndian<qint64>(length, bytes.data());
        return bytes;
    }

    static QByteArray frame(const QByteArray &body) { return header(body.size()) + body; }

    // A command frame; CommandId is sent as uint, as real clients do.
    static QByteArray commandFrame(qint8 type, QVariantMap parameters, quint32 commandId)
    {
        parameters.insert(QStringLiteral("CommandId"), QVariant::fromValue(commandId));
        return frame(encodeBody(TunnelMessage::Command, type, parameters));
    }

    static QByteArray packetFrame(const QByteArray &packet)
    {
        return frame(encodeBody(TunnelMessage::Packet, NetPacket, {{QStringLiteral("PacketBody"), packet}}));
    }

    // False for a body too short to hold class and type.
    static bool decodeBody(const QByteArray &body, TunnelMessage &message)
    {
        if (body.size() < 2)
            return false;
        QDataStream stream(body);
        message = TunnelMessage();
        stream >> message.messageClass >> message.type;
        while (!stream.atEnd() && stream.status() == QDataStream::Ok) {
            QString key;
            QVariant value;
            stream >> key >> value;
            message.parameters.insert(key, value);
        }
        return stream.status() == QDataStream::Ok;
    }

    // --- Connection ---

    // Retries until the service listens (it may just be starting) or the time is up.
    bool connectToService(const QString &name = QLatin1String(kServiceName), int timeoutMs = kDefaultTimeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        forever {
            mSocket.connectToServer(name);
            if (mSocket.waitForConnected(qMax<qint64>(1, deadline.remainingTime())))
                return true;
            mSocket.abort();
            if (deadline.hasExpired())
                return false;
            spin(50);
        }
    }

    // Uses an already connected descriptor (for example one end of a socketpair).
    bool attach(qintptr descriptor) { return mSocket.setSocketDescriptor(descriptor); }

    QLocalSocket &socket() { return mSocket; }
    bool isConnected() const { return mSocket.state() == QLocalSocket::ConnectedState; }

    // --- Sending (written at once as far as the socket takes it, the rest by the event loop) ---

    void sendRaw(const QByteArray &bytes)
    {
        mSocket.write(bytes);
        mSocket.flush();
    }

    // Sends a command with the next CommandId (1, 2, ...) and returns that id.
    quint32 sendCommand(qint8 type, const QVariantMap &parameters = {})
    {
        const quint32 commandId = ++mLastCommandId;
        sendRaw(commandFrame(type, parameters, commandId));
        return commandId;
    }

    void sendPacket(const QByteArray &packet) { sendRaw(packetFrame(packet)); }

    // Many packets in one write.
    void sendPackets(const QList<QByteArray> &packets)
    {
        QByteArray bytes;
        for (const QByteArray &packet : packets)
            bytes += packetFrame(packet);
        sendRaw(bytes);
    }

    // Waits until everything written has been handed to the kernel.
    bool waitForWritten(int timeoutMs = kDefaultTimeoutMs)
    {
        return waitUntil([this] { return mSocket.bytesToWrite() == 0; }, timeoutMs);
    }

    // Sends a command and waits for its response; an invalid message on time-out.
    TunnelMessage command(qint8 type, const QVariantMap &parameters = {}, int timeoutMs = kDefaultTimeoutMs)
    {
        sendCommand(type, parameters);
        TunnelMessage response;
        waitForResponse(response, timeoutMs);
        return response;
    }

    // Sends OpenTun; the name of the opened interface, or an empty string.
    QString openTunnel(int timeoutMs = kDefaultTimeoutMs)
    {
        const TunnelMessage response = command(OpenTun, {}, timeoutMs);
        return response.isOk() ? response.parameters.value(QStringLiteral("OpenedTunnelName")).toString() : QString();
    }

    // --- Receiving ---

    // The oldest message of any class.
    bool waitForMessage(TunnelMessage &message, int timeoutMs = kDefaultTimeoutMs)
    {
        return waitForTaken([](const TunnelMessage &) { return true; }, message, timeoutMs);
    }

    bool waitForResponse(TunnelMessage &message, int timeoutMs = kDefaultTimeoutMs)
    {
        return waitForTaken([](const TunnelMessage &m) { return m.isResponse(); }, message, timeoutMs);
    }

    bool waitForPacket(QByteArray &packet, int timeoutMs = kDefaultTimeoutMs)
    {
        TunnelMessage message;
        if (!waitForTaken([](const TunnelMessage &m) { return m.isPacket(); }, message, timeoutMs))
            return false;
        packet = message.packetBody();
        return true;
    }

    // Reads what has arrived, without waiting; returns the number of messages decoded.
    int readAvailable()
    {
        if (mSocket.bytesAvailable() > 0)
            mInput += mSocket.readAll();
        int decoded = 0;
        int offset = 0;
        forever {
            if (mInput.size() - offset < 8)
                break;
            const qint64 length = qFromLittleEndian<qint64>(mInput.constData() + offset);
            if (length < 0 || mInput.size() - offset - 8 < length)
                break;
            TunnelMessage message;
            if (decodeBody(mInput.mid(offset + 8, int(length)), message)) {
                mMessages.append(message);
                ++decoded;
            } else {
                ++mUndecodableFrames;
            }
            offset += 8 + int(length);
        }
        mInput.remove(0, offset);
        return decoded;
    }

    // Takes every packet received so far (after reading what has arrived).
    QList<QByteArray> takePackets()
    {
        readAvailable();
        QList<QByteArray> packets;
        for (int i = 0; i < mMessages.size();) {
            if (mMessages.at(i).isPacket())
                packets.append(mMessages.takeAt(i).packetBody());
            else
                ++i;
        }
        return packets;
    }

    // Messages received and not taken yet, oldest first.
    const QList<TunnelMessage> &pendingMessages()
    {
        readAvailable();
        return mMessages;
    }

    // Frames whose body could not be decoded (a body the service should never send).
    int undecodableFrames() const { return mUndecodableFrames; }

    // True once the service has closed the connection.
    bool waitForDisconnected(int timeoutMs = kDefaultTimeoutMs)
    {
        return waitUntil([this] { return mSocket.state() == QLocalSocket::UnconnectedState; }, timeoutMs);
    }

    // Runs the event loop until done() holds or the time is up.
    bool waitUntil(const std::function<bool()> &done, int timeoutMs = kDefaultTimeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        forever {
            readAvailable();
            if (done())
                return true;
            if (deadline.hasExpired())
                return false;
            spin(int(qMin<qint64>(50, qMax<qint64>(1, deadline.remainingTime()))));
        }
    }

private:
    bool waitForTaken(const std::function<bool(const TunnelMessage &)> &wanted, TunnelMessage &message,
                      int timeoutMs)
    {
        int index = -1;
        const bool found = waitUntil(
            [&] {
                for (index = 0; index < mMessages.size(); ++index) {
                    if (wanted(mMessages.at(index)))
                        return true;
                }
                return false;
            },
            timeoutMs);
        if (!found)
            return false;
        message = mMessages.takeAt(index);
        return true;
    }

    // Serves the event loop for at most timeoutMs, returning early when the
    // socket has news.
    void spin(int timeoutMs)
    {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(&mSocket, &QLocalSocket::readyRead, &loop, &QEventLoop::quit);
        QObject::connect(&mSocket, &QLocalSocket::bytesWritten, &loop, &QEventLoop::quit);
        QObject::connect(&mSocket, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
        timer.start(timeoutMs);
        loop.exec();
    }

    QLocalSocket mSocket;
    QByteArray mInput;
    QList<TunnelMessage> mMessages;
    quint32 mLastCommandId = 0;
    int mUndecodableFrames = 0;
};

#endif
