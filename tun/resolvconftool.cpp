#include "resolvconftool.h"

QString resolvconfTool::recordName(const QString &device) { return device; }
QStringList resolvconfTool::addRecord(const QString &) { return {}; }
QStringList resolvconfTool::deleteRecord(const QString &) { return {}; }
