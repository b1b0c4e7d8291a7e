#include "nmclitool.h"

QStringList nmcliTool::networking() { return {}; }
QStringList nmcliTool::version() { return {}; }
QStringList nmcliTool::activeConnections() { return {}; }
QStringList nmcliTool::deleteConnection(const QString &) { return {}; }
QStringList nmcliTool::addTunConnection(const QString &, const QString &, const QString &) { return {}; }
QStringList nmcliTool::connectionUp(const QString &) { return {}; }
QStringList nmcliTool::connectionDown(const QString &) { return {}; }
QStringList nmcliTool::setDnsPriority(const QString &) { return {}; }
QStringList nmcliTool::addDns(const QString &, const QList<QHostAddress> &, const QString &) { return {}; }
QStringList nmcliTool::removeDns(const QString &, const QList<QHostAddress> &, const QString &) { return {}; }
QStringList nmcliTool::addRoutes(const QString &, const QStringList &, unsigned short) { return {}; }
QStringList nmcliTool::removeRoutes(const QString &, const QStringList &) { return {}; }
QStringList nmcliTool::setDefaultGateway(const QString &, const QHostAddress &) { return {}; }
QStringList nmcliTool::clearDefaultGateway(const QString &) { return {}; }
QStringList nmcliTool::reapply(const QString &) { return {}; }
