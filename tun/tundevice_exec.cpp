#include "tundevice.h"

bool tunDevice::execCmd(QStringList, QObject *, int) { return false; }
bool tunDevice::execCmdWithInput(QStringList, QString, QObject *, int) { return false; }
bool tunDevice::execCmdWithInputOutput(QStringList, QString, QString &, QObject *, int) { return false; }
