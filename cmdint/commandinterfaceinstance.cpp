#include "commandinterfaceinstance.h"
#include "tunnelresponse.h"

commandInterfaceInstance::commandInterfaceInstance(QLocalSocket *socket, QObject *parent)
    : QObject(parent), mSocket(socket) {}
commandInterfaceInstance::~commandInterfaceInstance() = default;
void commandInterfaceInstance::checkForBlockToSend() {}
void commandInterfaceInstance::sendResponse(tunnelResponse *response) { delete response; }
void commandInterfaceInstance::handleRead() {}
void commandInterfaceInstance::handleWrite(qint64) {}
void commandInterfaceInstance::handleDisconnect() {}
void commandInterfaceInstance::handleSocketError(QLocalSocket::LocalSocketError) {}
