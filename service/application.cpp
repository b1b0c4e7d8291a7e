#include "application.h"

QDir gAppDirectory;
bool gIsDaemon = false;
QtMsgType gStdoutLogLevel = QtFatalMsg;
QtMsgType gJournalLogLevel = QtInfoMsg;
bool gIsEnabledInteractionsDebug = false;

QtMsgType verbosityToLogLevel(int) { return QtDebugMsg; }
void daemonize(QString) {}
int application(int, char **) { return 0; }
