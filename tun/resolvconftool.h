#ifndef RESOLVCONFTOOL_H
#define RESOLVCONFTOOL_H

#include <QString>
#include <QStringList>

// Every command line the service gives to resolvconf. Each builder is a pure
// function of its arguments: the list starts with the program path
// `resolvconf` it is given.
class resolvconfTool
{
public:
    // The resolver record of an interface: "<device>.orbis".
    static QString recordName(const QString &device);
    // -a <record>; the resolver text goes to standard input.
    static QStringList addRecord(const QString &resolvconf, const QString &device);
    // -d <record>
    static QStringList deleteRecord(const QString &resolvconf, const QString &device);
};

#endif
