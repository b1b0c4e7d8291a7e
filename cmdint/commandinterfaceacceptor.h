#ifndef COMMANDINTERFACEACCEPTOR_H
#define COMMANDINTERFACEACCEPTOR_H

#include <QLocalServer>
#include <QObject>

// Owns the local server clients reach the service on, turns every accepted
// socket into a commandInterfaceInstance (its Qt child) and, once told to
// stop, reports stopped when the last connection is gone.
class commandInterfaceAcceptor : public QObject
{
    Q_OBJECT
public:
    static constexpr char kServerName[] = "/tmp/orbistuncmdint";

    explicit commandInterfaceAcceptor(QObject *parent);
    ~commandInterfaceAcceptor() override;

    bool startListening();

signals:
    void stopped();

public slots:
    void stop();
    void handleNewConnection();
    void instanceFinished();

private:
    QLocalServer mServer;
    bool mIsStopping = false;
};

#endif
