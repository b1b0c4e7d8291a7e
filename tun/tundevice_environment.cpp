#include "tundevice.h"

void tunDevice::initEnvironment(QObject *) {}
