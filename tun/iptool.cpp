#include "iptool.h"

QStringList ipTool::setMtu(const QString &, unsigned short, bool) { return {}; }
QStringList ipTool::setLinkDown(const QString &) { return {}; }
QStringList ipTool::addAddress(const QString &, const QString &) { return {}; }
QStringList ipTool::deleteAddress(const QString &, const QString &) { return {}; }
QStringList ipTool::addRoute(const QString &, const QHostAddress &, const QString &, unsigned short) { return {}; }
QStringList ipTool::deleteRoute(const QString &, const QHostAddress &, const QString &) { return {}; }
