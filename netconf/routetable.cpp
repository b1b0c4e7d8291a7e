#include "routetable.h"

routeTable::routeTable() {}
routeTable::routeTable(const QByteArray &) {}
routeTable::~routeTable() = default;
bool routeTable::load() { return false; }
void routeTable::parse(QIODevice &) {}
QPair<QHostAddress, QString> routeTable::getExceptionGatewayForAddress(QHostAddress) const { return {}; }
