#include "tundevice.h"

bool tunDevice::readPacket(QByteArray &) { return false; }
bool tunDevice::writePacket(const QByteArray &) { return false; }
void tunDevice::handleReadNotify() {}
void tunDevice::handleWriteNotify() {}
