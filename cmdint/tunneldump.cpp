#include "tunnelioblock.h"

QString tunnelIOBlock::toString() { return QString(); }
QString hexDump(QByteArray &) { return QString(); }
