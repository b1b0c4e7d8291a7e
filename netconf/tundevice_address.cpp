#include "tundevice.h"

bool tunDevice::configureIp(tunIP &, unsigned short, unsigned short, bool) { return false; }
bool tunDevice::deconfigureIp() { return true; }
bool tunDevice::bringUp() { return false; }
bool tunDevice::bringDown() { return true; }
