#include "commandinterfaceacceptor.h"

commandInterfaceAcceptor::commandInterfaceAcceptor(QObject *parent) : QObject(parent) {}
commandInterfaceAcceptor::~commandInterfaceAcceptor() = default;
bool commandInterfaceAcceptor::startListening() { return false; }
void commandInterfaceAcceptor::stop() {}
void commandInterfaceAcceptor::handleNewConnection() {}
void commandInterfaceAcceptor::instanceFinished() {}
