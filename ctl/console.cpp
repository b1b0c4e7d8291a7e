/*
 * Each line goes through qPrintable, the local 8-bit encoding, and every fputs is followed by a
 * flush.
 */
#include "console.h"

#include <cstdio>

namespace console {

void print(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

void error(const QString &message)
{
    std::fputs(qPrintable(QStringLiteral("orbis-tunctl: ") + message + QLatin1Char('\n')), stderr);
    std::fflush(stderr);
}

} // namespace console
