#include "signalhandler.h"

SignalHandler::SignalHandler(QList<int> signalNumbers, QObject *parent) : QObject(parent), mSignals(signalNumbers) {}
SignalHandler::~SignalHandler() = default;
void SignalHandler::handleSignals() {}
void SignalHandler::signalsHandlerPosix(int) {}
int SignalHandler::setupSignalHandlersPosix() { return 0; }
int SignalHandler::restoreSignalHandlersPosix() { return 0; }
