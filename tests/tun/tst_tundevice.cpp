/*
 * Exercises tunDevice against the kernel's TUN driver inside a private network namespace: opening
 * by default names, desired names or an external name, closing, and how each device's default
 * route metric is picked. Helpers build an OpenTun tunnelCommand, open a device with it, and
 * register the exact info and warning lines the device should log through QTest::ignoreMessage,
 * which fails the test if such a line never appears. tunDeviceTestPeer reads device internals and
 * the process-wide sets of held names and metrics in use. cleanup requires both sets to be empty,
 * so every test must destroy each device it made. logRecorder captures messages so tests can count
 * warnings and criticals.
 */
#include "kernelnet.h"
#include "logrecorder.h"
#include "tundevice.h"
#include "tundevicetestpeer.h"
#include "tunnelcommand.h"
#include "tunnelparameters.h"

#include <QSocketNotifier>
#include <QtTest>

#include <memory>

#include <sys/mount.h>

using kernelNet::interfaceExists;
using kernelNet::runIp;

namespace {

using Device = std::unique_ptr<tunDevice>;

Device newDevice()
{
    // The constructor name "ntun2" is what deviceName reports until an open succeeds;
    // allDesiredNamesRefused relies on it staying put after a failed open.
    return Device(new tunDevice(QStringLiteral("ntun2"), nullptr));
}

// Empty arguments are left out of mParameters, so the device falls back to its own candidates,
// which the tests show to be tun0, tun1 and so on.
std::unique_ptr<tunnelCommand> openTun(const QStringList &desiredNames = {}, const QString &externalName = {})
{
    std::unique_ptr<tunnelCommand> command(new tunnelCommand(tunnelCommand::OpenTun));
    if (!desiredNames.isEmpty())
        command->mParameters.insert(tunnelParameters::DesiredDeviceNames, desiredNames);
    if (!externalName.isEmpty())
        command->mParameters.insert(tunnelParameters::ExternalDeviceName, externalName);
    return command;
}

// Opens a device with the given parameters; null when openDevice refused.
Device openedDevice(const QStringList &desiredNames = {}, const QString &externalName = {})
{
    Device device = newDevice();
    // The command lives only for the duration of this call.
    if (!device->openDevice(openTun(desiredNames, externalName).get()))
        return nullptr;
    return device;
}

bool addExternalInterface(const QString &name)
{
    // Makes a persistent interface the way another owner would; an exclusive open of that name is
    // then refused with EBUSY.
    return runIp({"tuntap", "add", "dev", name, "mode", "tun"});
}

void expectOpened(const char *mode, const QString &name)
{
    // The text must match the device's log line character for character, or the test fails.
    QTest::ignoreMessage(QtInfoMsg, qPrintable(QStringLiteral("Opening %1 tun device [%2] succeed").arg(mode, name)));
}

void expectRefused(const char *mode, const QString &name, const char *reason)
{
    // mode is "exclusive" or "non-exclusive"; reason is the system error text for the failed
    // ioctl.
    const QString text = QStringLiteral("Opening %1 tun device failed %2, ioctl(TUNSETIFF): %3");
    QTest::ignoreMessage(QtWarningMsg, qPrintable(text.arg(mode, name, reason)));
}

void expectClosed(const QString &name)
{
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Tun device [%1] closed").arg(name)));
}

// Warnings and critical messages, the ones that tell of a problem.
QStringList problems(const logRecorder &recorder)
{
    // Warnings come first, then criticals; tests compare the list or count it.
    return recorder.messages(QtWarningMsg) + recorder.messages(QtCriticalMsg);
}

} // namespace

class tst_TunDevice : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void defaultNamesInOrder();
    void closingRemovesInterfaceAndFreesName();
    void toolsDoNotInheritTheInterface();
    void existingNameSkipped();
    void desiredNamesInOrder();
    void allDesiredNamesRefused();
    void externalInterface();
    void externalNameHeldByThisProcess();
    void unusableNames_data();
    void unusableNames();
    void longestName();
    void controlDeviceMissing();

    void defaultRouteMetrics();
    void defaultRouteMetricNeverWraps();
};

void tst_TunDevice::initTestCase()
{
    // These tests make and remove interfaces: only ever in a private namespace.
    QVERIFY2(qgetenv("ORBIS_IN_NAMESPACE") == "1", "run through tests/support/in-namespace.sh");
    // As the service finds it at start; the destructor's deconfiguration uses it.
    tunDeviceTestPeer::ipPath() = kernelNet::ipPath();
}

void tst_TunDevice::cleanup()
{
    // A failed test must not leave names held for the next one.
    QVERIFY(tunDeviceTestPeer::openedDevices().isEmpty());
    // Each new device takes a metric, so a leaked device would also show up here.
    QVERIFY(tunDeviceTestPeer::defaultRouteMetrics().isEmpty());
}

void tst_TunDevice::defaultNamesInOrder()
{
    expectOpened("exclusive", "tun0");
    Device first = openedDevice();
    QVERIFY(first);
    expectOpened("exclusive", "tun1");
    Device second = openedDevice();
    QVERIFY(second);

    QCOMPARE(first->deviceName(), QString("tun0"));
    QCOMPARE(second->deviceName(), QString("tun1"));
    QCOMPARE(tunDeviceTestPeer::openedDevices(), QSet<QString>({"tun0", "tun1"}));
    QVERIFY(interfaceExists("tun0"));
    QVERIFY(interfaceExists("tun1"));

    const tunDeviceTestPeer peer(*first);
    QVERIFY(peer.isOpened());
    QVERIFY(peer.fd() >= 0);
    QCOMPARE(peer.connectionName(), QString("Orbis VPN Tunnel (tun0)"));
    // A fresh device listens for reads, while its write notifier starts disabled.
    QVERIFY(peer.readNotifier() && peer.readNotifier()->isEnabled());
    QVERIFY(peer.writeNotifier() && !peer.writeNotifier()->isEnabled());

    expectClosed("tun1");
    second.reset();
    expectClosed("tun0");
    first.reset();
}

void tst_TunDevice::closingRemovesInterfaceAndFreesName()
{
    expectOpened("exclusive", "tun0");
    Device device = openedDevice();
    QVERIFY(device);
    const tunDeviceTestPeer peer(*device);

    expectClosed("tun0");
    // True because something was open; the second call further down returns false.
    QVERIFY(device->closeDevice());
    QVERIFY(!interfaceExists("tun0"));
    QVERIFY(!peer.isOpened());
    QCOMPARE(peer.fd(), -1);
    QVERIFY(!peer.readNotifier());
    QVERIFY(!peer.writeNotifier());
    QCOMPARE(device->deviceName(), QString());
    QVERIFY(tunDeviceTestPeer::openedDevices().isEmpty());

    // Nothing left to close, and the destructor then logs nothing.
    logRecorder recorder;
    QVERIFY(!device->closeDevice());
    device.reset();
    QCOMPARE(problems(recorder), QStringList());

    // The freed name tun0 is the first candidate again.
    expectOpened("exclusive", "tun0");
    Device again = openedDevice();
    QVERIFY(again);
    QCOMPARE(again->deviceName(), QString("tun0"));
    expectClosed("tun0");
    again.reset();
    QVERIFY(!interfaceExists("tun0"));
}

// A tool the service runs, or a helper it leaves behind, must not hold the
// interface open after the device closes it, nor reach the tunnel's packets.
void tst_TunDevice::toolsDoNotInheritTheInterface()
{
    expectOpened("exclusive", "tun0");
    Device device = openedDevice();
    QVERIFY(device);

    QString descriptors;
    // The shell lists its own descriptors; " -> " proves the listing worked, and the missing
    // /dev/net/tun shows the child did not inherit the device's descriptor.
    QVERIFY(tunDevice::execCmdWithInputOutput({"/bin/sh", "-c", "/bin/ls -l /proc/$$/fd"}, QString(),
                                              descriptors, nullptr));
    QVERIFY2(descriptors.contains(" -> "), qPrintable(descriptors));
    QVERIFY2(!descriptors.contains("/dev/net/tun"), qPrintable(descriptors));

    expectClosed("tun0");
    device.reset();
}

void tst_TunDevice::existingNameSkipped()
{
    QVERIFY(addExternalInterface("tun0"));
    // tun0 already exists and is busy, so one refusal is logged before tun1 is taken.
    expectRefused("exclusive", "tun0", "Device or resource busy");
    expectOpened("exclusive", "tun1");
    Device device = openedDevice();
    QVERIFY(device);
    QCOMPARE(device->deviceName(), QString("tun1"));

    expectClosed("tun1");
    device.reset();
    // Closing tun1 leaves the interface made by ip untouched.
    QVERIFY(interfaceExists("tun0"));
    QVERIFY(runIp({"tuntap", "del", "dev", "tun0", "mode", "tun"}));
}

void tst_TunDevice::desiredNamesInOrder()
{
    QVERIFY(addExternalInterface("orbtaken"));
    const QStringList desired = {"orbtaken", "orbfirst", "orbsecond"};

    expectRefused("exclusive", "orbtaken", "Device or resource busy");
    expectOpened("exclusive", "orbfirst");
    Device first = openedDevice(desired);
    QVERIFY(first);
    QCOMPARE(first->deviceName(), QString("orbfirst"));

    // The name this process holds is passed over without a message.
    logRecorder recorder;
    // orbfirst, held by the first device, is skipped silently, so the only problem counted below
    // is the refusal of orbtaken.
    expectOpened("exclusive", "orbsecond");
    expectRefused("exclusive", "orbtaken", "Device or resource busy");
    Device second = openedDevice(desired);
    QVERIFY(second);
    QCOMPARE(second->deviceName(), QString("orbsecond"));
    QCOMPARE(problems(recorder).size(), 1);

    expectClosed("orbsecond");
    second.reset();
    expectClosed("orbfirst");
    first.reset();
    QVERIFY(runIp({"tuntap", "del", "dev", "orbtaken", "mode", "tun"}));
}

void tst_TunDevice::allDesiredNamesRefused()
{
    QVERIFY(addExternalInterface("orbx0"));
    QVERIFY(addExternalInterface("orbx1"));

    logRecorder recorder;
    expectRefused("exclusive", "orbx0", "Device or resource busy");
    expectRefused("exclusive", "orbx1", "Device or resource busy");
    QTest::ignoreMessage(QtCriticalMsg, "Unable to find tun device to open");
    Device device = newDevice();
    // Both candidates are busy, so openDevice logs two refusals and one critical and returns
    // false.
    QVERIFY(!device->openDevice(openTun({"orbx0", "orbx1"}).get()));

    const tunDeviceTestPeer peer(*device);
    QVERIFY(!peer.isOpened());
    QCOMPARE(peer.fd(), -1);
    QVERIFY(!peer.readNotifier());
    QVERIFY(!peer.writeNotifier());
    // After a failed open the constructor name remains, whereas a successful close leaves it
    // empty.
    QCOMPARE(device->deviceName(), QString("ntun2"));
    QVERIFY(tunDeviceTestPeer::openedDevices().isEmpty());

    device.reset();
    // Two refusals plus the critical; the destructor adds nothing because nothing was opened.
    QCOMPARE(problems(recorder).size(), 3);

    QVERIFY(runIp({"tuntap", "del", "dev", "orbx0", "mode", "tun"}));
    QVERIFY(runIp({"tuntap", "del", "dev", "orbx1", "mode", "tun"}));
}

void tst_TunDevice::externalInterface()
{
    QVERIFY(addExternalInterface("orbext"));

    // The external name is the only candidate; desired names are not tried.
    expectOpened("non-exclusive", "orbext");
    // A given external name switches to non-exclusive mode.
    Device device = openedDevice({"orbunused"}, "orbext");
    QVERIFY(device);
    QCOMPARE(device->deviceName(), QString("orbext"));
    QCOMPARE(tunDeviceTestPeer(*device).connectionName(), QString("Orbis VPN Tunnel (orbext)"));
    QVERIFY(!interfaceExists("orbunused"));

    // The interface belongs to whoever made it and outlives the device.
    expectClosed("orbext");
    device.reset();
    QVERIFY(interfaceExists("orbext"));
    QVERIFY(runIp({"tuntap", "del", "dev", "orbext", "mode", "tun"}));
}

void tst_TunDevice::externalNameHeldByThisProcess()
{
    expectOpened("exclusive", "orbheld");
    Device holder = openedDevice({"orbheld"});
    QVERIFY(holder);

    // An external name this process already holds is not tried, so no refusal is logged, only the
    // critical.
    QTest::ignoreMessage(QtCriticalMsg, "Unable to find tun device to open");
    Device device = newDevice();
    QVERIFY(!device->openDevice(openTun({}, "orbheld").get()));
    device.reset();

    expectClosed("orbheld");
    holder.reset();
}

void tst_TunDevice::unusableNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");
    // The name as the log shows it: escaped, and cut after 128 characters.
    QTest::addColumn<QString>("logged");

    // Interface names fit at most 15 bytes plus the terminating NUL, so 16 bytes is too long.
    QTest::newRow("16 bytes") << QString("abcdefghijklmnop") << "File name too long" << "abcdefghijklmnop";
    QTest::newRow("300 bytes") << QString(300, 'x') << "File name too long"
                               << QString(128, 'x') + QChar(0x2026) + "(172 more characters)";
    QTest::newRow("zero inside") << QString::fromLatin1("orbzero\0tail", 12) << "Invalid argument"
                                 << "orbzero\\x00tail";
    QTest::newRow("slash") << QString("orb/slash") << "Invalid argument" << "orb/slash";
    // Escaping the newline keeps the name from starting a forged log line; at 20 characters the
    // name is refused as too long.
    QTest::newRow("line break") << QString("orb\nWarning   forged") << "File name too long"
                                << "orb\\nWarning   forged";
}

void tst_TunDevice::unusableNames()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    QFETCH(QString, logged);

    logRecorder recorder;
    expectOpened("exclusive", "orbfallback");
    Device device = openedDevice({name, "orbfallback"});
    QVERIFY(device);
    QCOMPARE(device->deviceName(), QString("orbfallback"));
    QCOMPARE(problems(recorder),
             QStringList("Opening exclusive tun device failed " + logged + ", ioctl(TUNSETIFF): " + reason));
    // Nothing was made under a cut-off form of the name.
    QVERIFY(!interfaceExists(name.left(15)));
    QVERIFY(!interfaceExists("orbzero"));

    expectClosed("orbfallback");
    device.reset();
}

void tst_TunDevice::longestName()
{
    expectOpened("exclusive", "abcdefghijklmno");
    Device device = openedDevice({"abcdefghijklmno"});
    QVERIFY(device);
    QCOMPARE(device->deviceName(), QString("abcdefghijklmno"));
    QVERIFY(interfaceExists("abcdefghijklmno"));
    expectClosed("abcdefghijklmno");
    device.reset();
}

void tst_TunDevice::controlDeviceMissing()
{
    // An empty file system over /dev/net (in this test's own mount namespace)
    // hides the TUN control device.
    QVERIFY2(mount("tmpfs", "/dev/net", "tmpfs", 0, nullptr) == 0, strerror(errno));
    logRecorder recorder;
    // The spacing in this text must match the device's message exactly.
    QTest::ignoreMessage(QtWarningMsg, "Opening tun device failed  /dev/net/tun , open():  No such file or directory");
    Device device = newDevice();
    const bool opened = device->openDevice(openTun().get());
    // Unmounting before any check, since a failing QVERIFY returns at once and would leave
    // /dev/net hidden.
    QVERIFY(umount("/dev/net") == 0);

    QVERIFY(!opened);
    QCOMPARE(tunDeviceTestPeer(*device).fd(), -1);
    // The first failure ends the attempt: no further candidate, no closing line.
    device.reset();
    // Only the open() warning; no candidate name was tried and no closing line was logged.
    QCOMPARE(problems(recorder).size(), 1);
}

void tst_TunDevice::defaultRouteMetrics()
{
    Device first = newDevice();
    Device second = newDevice();
    // The first metric is 470 and each new device takes one above the highest in use.
    QCOMPARE(tunDeviceTestPeer(*first).defaultRouteMetric(), 470);
    QCOMPARE(tunDeviceTestPeer(*second).defaultRouteMetric(), 471);
    QCOMPARE(tunDeviceTestPeer::defaultRouteMetrics(), QSet<unsigned short>({470, 471}));

    // Gaps are not filled: a new metric is always above every one in use.
    first.reset();
    Device third = newDevice();
    QCOMPARE(tunDeviceTestPeer(*third).defaultRouteMetric(), 472);
    second.reset();
    Device fourth = newDevice();
    QCOMPARE(tunDeviceTestPeer(*fourth).defaultRouteMetric(), 473);

    third.reset();
    fourth.reset();
    // Once the set is empty, numbering restarts at 470.
    QVERIFY(tunDeviceTestPeer::defaultRouteMetrics().isEmpty());
    Device fresh = newDevice();
    QCOMPARE(tunDeviceTestPeer(*fresh).defaultRouteMetric(), 470);
}

void tst_TunDevice::defaultRouteMetricNeverWraps()
{
    // Overlapping connections push the metric up by one each; at the top of
    // the 16-bit range the next one must not become 0, the strongest metric.
    Device bottom = newDevice();
    // Adds 65534 to the shared set directly, as if another device held it, without making 65000
    // devices.
    tunDeviceTestPeer::defaultRouteMetrics().insert(65534);
    Device top = newDevice();
    QCOMPARE(tunDeviceTestPeer(*top).defaultRouteMetric(), 65535);

    Device next = newDevice();
    // With 470, 65534 and 65535 in use, the next device is expected to get 471 rather than wrap to
    // 0.
    QCOMPARE(tunDeviceTestPeer(*next).defaultRouteMetric(), 471);
    Device after = newDevice();
    QCOMPARE(tunDeviceTestPeer(*after).defaultRouteMetric(), 472);

    // Removed by hand because no device owns it, so cleanup finds the set empty.
    tunDeviceTestPeer::defaultRouteMetrics().remove(65534);
    after.reset();
    next.reset();
    top.reset();
    bottom.reset();
}

QTEST_GUILESS_MAIN(tst_TunDevice)
#include "tst_tundevice.moc"
