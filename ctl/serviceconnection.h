#ifndef SERVICECONNECTION_H
#define SERVICECONNECTION_H

#include "tunnelcommand.h"

#include <QByteArray>
#include <QObject>
#include <QVariantMap>

#include <memory>

class QLocalSocket;

// The admin tool's connection to the service's command interface. Commands
// are sent one at a time and each waits, within its time limit, for the
// response with its CommandId; packets travel in both directions meanwhile.
// Frames and bodies go through the service's own codec.
class serviceConnection : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *kServiceSocket = "/tmp/orbistuncmdint";

    explicit serviceConnection(QObject *parent = nullptr);
    ~serviceConnection() override;

    bool connectToService(int timeoutMs);
    bool isConnected() const;
    void disconnectFromService();

    // Sends the command and waits for its response: true for Ok. Otherwise
    // errorString() tells why (a Failed answer with its ErrorInfo, no answer
    // in time, or the connection lost). The Ok answer's parameters go to
    // `answer` when given.
    bool execute(tunnelCommand::CommandType type, const QVariantMap &parameters, int timeoutMs,
                 QVariantMap *answer = nullptr);

    void sendPacket(const QByteArray &packet);

    // Bytes written and not yet taken by the socket.
    qint64 bytesToWrite() const;

    QString errorString() const { return mError; }

    // Why the connection ended: the service closed it, or it sent what no
    // service sends.
    QString lostReason() const;

signals:
    void packetReceived(const QByteArray &packet);
    void disconnected();
    void answered();

private slots:
    void handleRead();
    void handleDisconnected();

private:
    QString connectError() const;
    void send(tunnelIOBlock &block);
    bool takeFrame();
    void handleMessage(std::unique_ptr<tunnelIOBlock> message);
    void fail(const QString &reason);

    QLocalSocket *mSocket;
    QByteArray mInput;
    quint32 mLastCommandId = 0;
    std::unique_ptr<tunnelIOBlock> mAnswer;
    QString mError;
    // Why this side closed the connection, if it did.
    QString mBrokenStream;
};

#endif
