#include "tundevice.h"

bool tunDevice::configureRoutes(QList<tunRoute> &, unsigned short) { return false; }
bool tunDevice::deconfigureRoutes() { return true; }
