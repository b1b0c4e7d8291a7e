#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QString>

#include <cstdio>
#include <vector>

#include <unistd.h>

// A benchmark starts its own interfaces, routes and service socket, so it
// always runs inside the private namespaces of the test wrapper: started
// outside them, it executes itself again through the wrapper. Returns true
// only when that re-execution failed.
inline bool reexecInNamespace(char **argv)
{
    if (qgetenv("ORBIS_IN_NAMESPACE") == "1")
        return false;
    const QByteArray script = ORBIS_IN_NAMESPACE;
    const QByteArray self = QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath().toLocal8Bit();
    std::vector<char *> arguments = {const_cast<char *>(script.constData()), const_cast<char *>(self.constData())};
    for (char **argument = argv + 1; *argument; ++argument)
        arguments.push_back(*argument);
    arguments.push_back(nullptr);
    execv(script.constData(), arguments.data());
    std::perror("in-namespace.sh");
    return true;
}
