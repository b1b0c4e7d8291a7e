#ifndef COMMANDINTERFACEINSTANCE_H
#define COMMANDINTERFACEINSTANCE_H

#include <QBuffer>
#include <QByteArray>
#include <QDataStream>
#include <QList>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include "logbudget.h"

// The interaction dumps (every message and every read and write, in full):
// large, so they have their own category for QT_LOGGING_RULES
// ("orbis.cmdint.interactions.debug=false").
Q_DECLARE_LOGGING_CATEGORY(lcInteractions)

class tunDevice;
class tunnelCommand;
class tunnelIOBlock;
class tunnelResponse;

// One client connection: cuts the incoming byte stream into frames, decodes
// and dispatches each message, and sends queued responses and packets as
// frames in queue order. Owns the connection's TUN device.
class commandInterfaceInstance : public QObject
{
    Q_OBJECT
public:
    // No legitimate message comes near this; a larger header closes the connection.
    static constexpr qint64 kMaxFrameBodySize = 16 * 1024 * 1024;
    static constexpr qint64 kFrameHeaderSize = 8;
    // Packets are taken from the TUN device only while the output not yet
    // handed to the kernel stays below both bounds; beyond them the device's
    // own queue fills up and the kernel drops, so a client that stops reading
    // cannot make the service grow.
    static constexpr int kMaxUnsentBlocks = 1024;
    static constexpr qint64 kMaxUnsentBytes = 4 * 1024 * 1024;
    // Packets alone never leave more unsent than the bounds above, so output
    // beyond these comes from answers to commands the client sends without
    // reading the answers; such a client is disconnected rather than let the
    // service grow without limit.
    static constexpr int kMaxUnreadBlocks = 4 * kMaxUnsentBlocks;
    static constexpr qint64 kMaxUnreadBytes = 4 * kMaxUnsentBytes;

    // A frame that holds the largest packet a TUN interface delivers, with
    // room for the message around it. The block buffers keep this much
    // between frames so that relaying packets allocates no frame buffer;
    // anything bigger is given back.
    static constexpr int kRetainedBufferCapacity = 65535 + 1024;
    // The input takes what the socket holds in one read: a client's burst,
    // up to what a local stream socket buffers by default, keeps its storage.
    static constexpr int kRetainedInputCapacity = 256 * 1024;

    commandInterfaceInstance(QLocalSocket *socket, QObject *parent);
    ~commandInterfaceInstance() override;

    void checkForBlockToSend();
    void sendResponse(tunnelResponse *response);
    tunnelResponse *processCommand(tunnelCommand *command);

public slots:
    void handleTunReadReady();
    void handleRead();
    void handleWrite(qint64 aBytesWritten);
    void handleDisconnect();
    void handleSocketError(QLocalSocket::LocalSocketError aError);

private:
    bool takeSocketInput();
    bool frameInput();
    bool readFrameHeader();
    void keepUnframedInput();
    void rejectFrame(qint64 length);
    void processBody(const char *body, qint64 size);
    void dispatch(tunnelIOBlock *block);
    void dispatchPacket(tunnelIOBlock *block);
    void relayToDevice(const char *packet, int size);
    void queuePacket(const QByteArray &packet);
    void sendPacketFrames();
    void writeToKernel();
    void sendQueuedFrames();
    void startNextFrame();
    bool writeFramePart();
    bool hasRoomForPackets() const;
    bool isOutputOverrun() const;
    void closeConnection();
    bool interactionsDebug() const;

    QLocalSocket *mSocket;
    qint64 mReadBlockSize = 0;
    qint64 mReadBlockBytesRead = 0;
    QByteArray mReadBlockBuffer;
    // Bytes taken from the socket and not yet framed: mInputOffset is the
    // first byte still to frame.
    QByteArray mInput;
    int mInputOffset = 0;
    qint64 mWriteBlockBytesLeft = 0;
    qint64 mWriteBlockBytesWritten = 0;
    QByteArray mWriteBlockBuffer;
    QList<tunnelIOBlock *> mBlocksToSend;
    tunDevice *mTunDevice = nullptr;

    // "  Ix<identity> ", the start of every log line of this connection.
    QString mLogPrefix;
    // What this connection, and everything it runs, may write to the log.
    logBudget mLogBudget;
    // Frames are decoded from and encoded into the two block buffers through
    // these, set up once, so a packet costs no stream or buffer allocation.
    QBuffer mReadBlockDevice;
    QDataStream mReadBlockStream;
    QBuffer mWriteBlockDevice;
    QDataStream mWriteBlockStream;
    // Each packet taken from the device goes through this one array, and its
    // frame into this buffer, until the burst is handed to the socket.
    QByteArray mTunPacket;
    QByteArray mPacketFrames;
    // Relaying from the device stopped for too much unsent output; the next
    // bytesWritten that makes room resumes it.
    bool mRelayPaused = false;
};

#endif
