#ifndef CONSOLE_H
#define CONSOLE_H

#include <QString>

// The admin tool's output: reports on standard output, errors on standard
// error, each line written at once so that a caller sees progress as it goes.
namespace console {

void print(const QString &line);

// "orbis-tunctl: " and the message, on standard error.
void error(const QString &message);

} // namespace console

#endif
