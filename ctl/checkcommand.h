#ifndef CHECKCOMMAND_H
#define CHECKCOMMAND_H

#include "serviceconnection.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

// `orbis-tunctl check`: what an admin runs first when the VPN does not work.
// It opens a tunnel of its own on the running service, gives it a private
// test address, sends echo requests to that address through the tunnel and
// expects the kernel's replies back through the service, then removes
// everything. Each step is printed with its duration; the exit status is 0
// only when every step passed.
class checkCommand : public QObject
{
    Q_OBJECT
public:
    explicit checkCommand(QObject *parent = nullptr);

    // The exit status.
    int run();

    static QString helpText();

private slots:
    void handlePacket(const QByteArray &packet);

private:
    using stepAction = std::function<bool(QString &detail)>;

    bool step(const QString &name, const stepAction &action);
    bool openTunnel(QString &detail);
    bool configureTunnel(QString &detail);
    bool echo(quint16 sequence, QString &detail);
    bool waitForReply(const QByteArray &request, QDeadlineTimer until);
    void removeTunnel();

    serviceConnection mConnection;
    QString mDeviceName;
    QList<QByteArray> mPackets;
    QString mFirstFailure;
};

#endif
