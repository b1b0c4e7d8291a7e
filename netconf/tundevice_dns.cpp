#include "tundevice.h"

bool tunDevice::configureDNSes(QList<QHostAddress>, bool, QString, QList<QString>) { return false; }
bool tunDevice::deconfigureDNSes() { return true; }
