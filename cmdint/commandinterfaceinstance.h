#ifndef COMMANDINTERFACEINSTANCE_H
#define COMMANDINTERFACEINSTANCE_H

#include <QByteArray>
#include <QList>
#include <QLocalSocket>
#include <QObject>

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
    void dispatch(tunnelIOBlock *block);

    QLocalSocket *mSocket;
    qint64 mReadBlockSize = 0;
    qint64 mReadBlockBytesRead = 0;
    QByteArray mReadBlockBuffer;
    qint64 mWriteBlockBytesLeft = 0;
    qint64 mWriteBlockBytesWritten = 0;
    QByteArray mWriteBlockBuffer;
    QList<tunnelIOBlock *> mBlocksToSend;
    tunDevice *mTunDevice = nullptr;
};

#endif
