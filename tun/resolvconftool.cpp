/*
 * Builds resolvconf argument lists that add or delete an interface's record, both named through
 * recordName so that each pair refers to one record.
 */
#include "resolvconftool.h"

QString resolvconfTool::recordName(const QString &device)
{
    return QStringLiteral("%1.orbis").arg(device);
}

QStringList resolvconfTool::addRecord(const QString &resolvconf, const QString &device)
{
    return {resolvconf, "-a", recordName(device)};
}

QStringList resolvconfTool::deleteRecord(const QString &resolvconf, const QString &device)
{
    return {resolvconf, "-d", recordName(device)};
}
