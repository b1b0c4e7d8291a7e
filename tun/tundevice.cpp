#include "tundevice.h"
#include "tunnelresponse.h"

QSet<QString> tunDevice::mOpenedDevicesSet;
QSet<unsigned short> tunDevice::mDevicesDefaultRouteMetrics;
QString tunDevice::mNetworkManagerConsolePath;
QMap<QString, QString> tunDevice::mNetworkManagerDeviceToConnection;
QString tunDevice::mIpRoute2Path;
QString tunDevice::mResolvConfPath;

tunDevice::tunDevice(QString name, QObject *parent)
    : QThread(parent), mDefaultRouteMetric(kFirstDefaultRouteMetric), mDeviceName(name) {}
tunDevice::~tunDevice() { delete deconfigure(false); }
bool tunDevice::openDevice(tunnelCommand *) { return false; }
bool tunDevice::closeDevice() { return false; }
