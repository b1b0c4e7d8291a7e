#include "commandinterfaceacceptor.h"

#include "commandinterfaceinstance.h"
#include "tundevice.h"

#include <QDebug>
#include <QLocalSocket>
#include <new>

commandInterfaceAcceptor::commandInterfaceAcceptor(QObject *parent) : QObject(parent)
{
    connect(&mServer, &QLocalServer::newConnection, this, &commandInterfaceAcceptor::handleNewConnection);
    tunDevice::initEnvironment(nullptr);
}

commandInterfaceAcceptor::~commandInterfaceAcceptor()
{
    if (mServer.isListening())
        mServer.close();
}

bool commandInterfaceAcceptor::startListening()
{
    // A socket file left by an earlier run would make listening fail.
    QLocalServer::removeServer(QLatin1String(kServerName));
    mServer.setSocketOptions(QLocalServer::WorldAccessOption);
    const bool listening = mServer.listen(QLatin1String(kServerName));
    if (listening)
        qDebug() << "Started listener for command interface connections";
    else
        qDebug() << "Unable to start listener for command interface connections (" << mServer.serverError() << ")";
    return listening;
}

void commandInterfaceAcceptor::handleNewConnection()
{
    if (mIsStopping || !mServer.hasPendingConnections())
        return;
    QLocalSocket *socket = mServer.nextPendingConnection();
    qDebug() << "Accepted new command interface connection";
    auto *instance = new (std::nothrow) commandInterfaceInstance(socket, this);
    if (!instance) {
        qCritical() << "Unable to accept new command interface connection, memory allocation failed";
        socket->deleteLater();
        return;
    }
    connect(instance, &QObject::destroyed, this, &commandInterfaceAcceptor::instanceFinished);
}

void commandInterfaceAcceptor::instanceFinished()
{
    if (mIsStopping && findChildren<commandInterfaceInstance *>().isEmpty())
        emit stopped();
}

void commandInterfaceAcceptor::stop()
{
    mIsStopping = true;
    const QList<commandInterfaceInstance *> instances = findChildren<commandInterfaceInstance *>();
    if (instances.isEmpty()) {
        emit stopped();
        return;
    }
    for (commandInterfaceInstance *instance : instances)
        instance->deleteLater();
}
