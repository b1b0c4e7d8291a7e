#ifndef FUZZSUPPORT_H
#define FUZZSUPPORT_H

// What every fuzz target shares: a Qt application object, the Logger opened
// at debug level into a file of its own that starts afresh every 1000 inputs
// (so that the log paths, escaping and budgets, run without filling a disk),
// and the way a target reports a finding that is not a crash.

#include "logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace fuzzSupport {

inline void openLog()
{
    const QString directory =
        QDir::tempPath() + QStringLiteral("/orbis-fuzz-log-%1").arg(QCoreApplication::applicationPid());
    Logger::globalInstance()->open(QtDebugMsg, QtFatalMsg, directory, QStringLiteral("fuzz.log"), false, true);
}

inline void initialize(int *argc, char ***argv)
{
    static QCoreApplication application(*argc, *argv);
    openLog();
}

// Called at the start of every input.
inline void nextInput()
{
    static int inputs = 0;
    if (++inputs % 1000 == 0)
        openLog();
}

// A property the target checks does not hold: libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "Fuzz finding: %s\n", what);
    std::abort();
}

} // namespace fuzzSupport

#endif
