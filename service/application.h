#ifndef APPLICATION_H
#define APPLICATION_H

#include <QDir>
#include <QString>

extern QDir gAppDirectory;
extern bool gIsDaemon;
extern QtMsgType gStdoutLogLevel;
extern QtMsgType gJournalLogLevel;
extern bool gIsEnabledInteractionsDebug;
// Settings key socketGroup: only root and this group's members may connect;
// empty lets every local user connect.
extern QString gSocketGroup;

// Maps a verbosity count (command line or settings file) to a log threshold.
QtMsgType verbosityToLogLevel(int verbosity);

// Detaches from the terminal and writes the pid file; returns only in the
// detached child.
void daemonize(QString executableName);

// Builds the application object, the command interface and the signal
// handling, runs the event loop and returns its result.
int application(int argc, char **argv);

#endif
