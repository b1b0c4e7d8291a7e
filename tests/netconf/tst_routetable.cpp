/*
 * Exercises routeTable, which parses /proc/net/route text into rows and picks the gateway and
 * device that would carry a given address. The text comes from fixture files, from lines built
 * field by field, or from the live kernel table. Each load logs a debug dump of the rows it kept
 * and one warning per malformed line, and the tests match these exactly through ignoreMessage and
 * logRecorder. The live tests need a private network and mount namespace, which initTestCase
 * checks once.
 */
#include "kernelnet.h"
#include "logrecorder.h"
#include "routetable.h"

#include <QFile>
#include <QLoggingCategory>
#include <QtTest>

#include <sys/mount.h>

using kernelNet::runIp;

namespace {

// The header line the parser expects before the rows; with nothing after it the table is empty.
const char kHeader[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT";
// Every parse warning starts with this, followed by the quoted offending text and a reason.
const char kWarningStart[] = "Couldn't convert /proc/net/route line to route. ' ";

// A line as the kernel writes it: tab-separated, padded with spaces.
QByteArray kernelLine(const QByteArrayList &fields)
{
    // Padded to 127 characters plus the newline; leftJustified does not truncate, so a longer
    // joined line is kept whole.
    return fields.join('\t').leftJustified(127, ' ') + '\n';
}

// 10.0.0.0/255.0.0.0 via 10.0.0.1 dev eth0 metric 10
QByteArrayList goodFields()
{
    // Indices follow kHeader: 0 interface, 1 destination, 2 gateway, 3 flags, 6 metric, 7 mask.
    // lineWith and badField_data rely on these positions.
    return {"eth0", "0000000A", "0100000A", "0003", "0", "0", "10", "000000FF", "0", "0", "0"};
}

// Replaces a single field of goodFields; for example, index 6 set to "-1" gives a line that is
// valid except for its metric.
QByteArray lineWith(int index, const QByteArray &value)
{
    QByteArrayList fields = goodFields();
    fields[index] = value;
    return kernelLine(fields);
}

QByteArray fixture(const QString &name)
{
    // ORBIS_TEST_DATA_DIR is pasted in as a string literal; a missing file stops the whole run
    // through qFatal.
    QFile file(QStringLiteral(ORBIS_TEST_DATA_DIR "/routetable/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}


} // namespace

class tst_RouteTable : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void gatewayChoice_data();
    void gatewayChoice();

    void headerOnlyGivesEmptyTable();
    void rowsAndDump();
    void dumpSwitchedOffByLoggingRule();
    void routeNotUpIsDroppedSilently();
    void acceptsNumberForms();

    void badField_data();
    void badField();

    void liveTable();
    void unreadableFile();
};

void tst_RouteTable::initTestCase()
{
    // The live tests change interfaces, routes and mounts: only ever in a private namespace.
    QVERIFY2(qgetenv("ORBIS_IN_NAMESPACE") == "1", "run through tests/support/in-namespace.sh");
}

// An empty gateway means the answer must be a null address with an empty device. The rows pin down
// the choice rules. The longest mask wins even over a lower metric. Among equal masks, the lower
// metric wins whatever the row order. Equal metrics keep the earlier row. An on-link route listed
// after the default makes its addresses direct.
void tst_RouteTable::gatewayChoice_data()
{
    QTest::addColumn<QString>("fixtureName");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("gateway");
    QTest::addColumn<QString>("device");

    QTest::newRow("specific route wins") << "default_and_narrow.route" << "10.1.2.3" << "10.0.0.2" << "eth1";
    QTest::newRow("default route") << "default_and_narrow.route" << "10.2.2.3" << "10.0.0.1" << "eth0";
    QTest::newRow("lower metric, later row") << "metrics.route" << "10.5.9.9" << "10.0.0.4" << "eth1";
    QTest::newRow("lower metric, earlier row") << "metrics_reversed.route" << "10.5.9.9" << "10.0.0.4" << "eth1";
    QTest::newRow("equal metrics: earlier row") << "metrics.route" << "10.6.1.1" << "10.0.0.5" << "eth2";
    QTest::newRow("longer mask beats lower metric") << "metrics.route" << "10.5.1.1" << "10.0.0.8" << "eth4";
    QTest::newRow("on-link after gateway: direct") << "onlink_after_default.route" << "192.168.1.5" << "" << "";
    QTest::newRow("on-link after gateway: other address") << "onlink_after_default.route" << "8.8.8.8"
                                                          << "192.168.1.1" << "eth0";
    QTest::newRow("on-link before gateway") << "onlink_before_default.route" << "192.168.1.5" << "192.168.1.1"
                                            << "eth0";
    QTest::newRow("route not up is ignored") << "down_route.route" << "10.1.2.3" << "10.0.0.1" << "eth0";
    QTest::newRow("not covered") << "no_default.route" << "11.0.0.1" << "" << "";
    QTest::newRow("covered") << "no_default.route" << "10.200.0.1" << "172.16.0.1" << "eth0";
    QTest::newRow("empty table") << "header_only.route" << "10.1.2.3" << "" << "";
    QTest::newRow("IPv6 address") << "default_and_narrow.route" << "2001:db8::1" << "" << "";
    QTest::newRow("IPv4-mapped IPv6 address") << "default_and_narrow.route" << "::ffff:10.1.2.3" << "10.0.0.2"
                                              << "eth1";
}

void tst_RouteTable::gatewayChoice()
{
    QFETCH(QString, fixtureName);
    QFETCH(QString, address);
    QFETCH(QString, gateway);
    QFETCH(QString, device);

    const routeTable table(fixture(fixtureName));
    // The pair holds the gateway address and the device name.
    const QPair<QHostAddress, QString> answer = table.getExceptionGatewayForAddress(QHostAddress(address));

    if (gateway.isEmpty())
        QVERIFY2(answer.first.isNull(), qPrintable(answer.first.toString()));
    else
        QCOMPARE(answer.first, QHostAddress(gateway));
    // The device is compared even when no gateway is expected, so a null answer must also carry an
    // empty device.
    QCOMPARE(answer.second, device);
}

void tst_RouteTable::headerOnlyGivesEmptyTable()
{
    // The dump header is logged even when no rows follow it.
    QTest::ignoreMessage(QtDebugMsg, "Current routing table:\n");
    const routeTable table(fixture("header_only.route"));
    QVERIFY(table.routes().isEmpty());
}

void tst_RouteTable::rowsAndDump()
{
    // Each row is dumped as network/netmask via gateway dev device metric N, in file order: the
    // metric 50 row comes first here because it is first in the file, not because its metric is
    // lower.
    QTest::ignoreMessage(QtDebugMsg, "Current routing table:\n"
                                     "10.5.0.0/255.255.0.0 via 10.0.0.4 dev eth1 metric 50\n"
                                     "10.5.0.0/255.255.0.0 via 10.0.0.3 dev eth0 metric 100\n");
    const routeTable gateways(fixture("metrics_reversed.route"));
    QCOMPARE(gateways.routes().size(), 2);
    const routeTable::cRoute &first = gateways.routes().at(0);
    QCOMPARE(first.network, QHostAddress("10.5.0.0"));
    QCOMPARE(first.netmask, QHostAddress("255.255.0.0"));
    QCOMPARE(first.gateway, QHostAddress("10.0.0.4"));
    QCOMPARE(first.device, QString("eth1"));
    QCOMPARE(first.metric, 50u);
    QCOMPARE(first.local, false);

    QTest::ignoreMessage(QtDebugMsg, "Current routing table:\n"
                                     "0.0.0.0/0.0.0.0 via 192.168.1.1 dev eth0 metric 0\n"
                                     "192.168.1.0/255.255.255.0 dev eth0 metric 0 local\n");
    const routeTable mixed(fixture("onlink_after_default.route"));
    QCOMPARE(mixed.routes().size(), 2);
    QCOMPARE(mixed.routes().at(0).local, false);
    QCOMPARE(mixed.routes().at(1).local, true);
    QCOMPARE(mixed.routes().at(1).gateway, QHostAddress("0.0.0.0"));
}

// The large dump has its own logging category; a rule switches it off and
// leaves the table as it was read.
void tst_RouteTable::dumpSwitchedOffByLoggingRule()
{
    // Switches off only the debug messages of the table's own category; the rules are reset right
    // after construction so that later tests get their dumps again.
    QLoggingCategory::setFilterRules(QStringLiteral("orbis.netconf.routetable.debug=false"));
    logRecorder recorder;
    const routeTable table(fixture("metrics_reversed.route"));
    QLoggingCategory::setFilterRules(QString());
    QCOMPARE(table.routes().size(), 2);
    // Nothing at all was logged, yet both rows were read.
    QCOMPARE(recorder.messages(), QStringList());
}

void tst_RouteTable::routeNotUpIsDroppedSilently()
{
    logRecorder recorder;
    // Only the row that is up appears in the dump, and no warning is given for the other one.
    QTest::ignoreMessage(QtDebugMsg, "Current routing table:\n"
                                     "0.0.0.0/0.0.0.0 via 10.0.0.1 dev eth0 metric 0\n");
    const routeTable table(fixture("down_route.route"));
    QCOMPARE(table.routes().size(), 1);
    QCOMPARE(recorder.messages(QtWarningMsg), QStringList());
}

void tst_RouteTable::acceptsNumberForms()
{
    logRecorder recorder;
    // Spaces inside fields, lower-case hex, flags without leading zeros and the largest 32-bit
    // metric, 4294967295, are all accepted without a warning.
    const QByteArray text = QByteArray(kHeader) + '\n'
                            + kernelLine({"eth0", " 0000000a ", "0100000A", "3", "0", "0", " 4294967295 ",
                                          "ffffffff", "0", "0", "0"});
    const routeTable table(text);
    QCOMPARE(recorder.messages(QtWarningMsg), QStringList());
    QCOMPARE(table.routes().size(), 1);
    QCOMPARE(table.routes().at(0).network, QHostAddress("10.0.0.0"));
    QCOMPARE(table.routes().at(0).netmask, QHostAddress("255.255.255.255"));
    QCOMPARE(table.routes().at(0).metric, 4294967295u);
}

void tst_RouteTable::badField_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("warning");

    // Each warning quotes the offending text with C escapes: the byte 0x01 shows as \x01, and tabs
    // and the newline show as \t and \n.
    const QString flags = QStringLiteral("' doesn't looks like correct route flags.");
    const QString gateway = QStringLiteral("' doesn't looks like correct gateway IP address.");
    const QString network = QStringLiteral("' doesn't looks like correct network/host address.");
    const QString mask = QStringLiteral("' doesn't looks like correct network mask.");
    const QString metric = QStringLiteral("' doesn't looks like correct route metric.");

    QTest::newRow("flags not hexadecimal") << lineWith(3, "0x03") << "\"0x03\" " + flags;
    QTest::newRow("flags empty") << lineWith(3, "") << "\"\" " + flags;
    QTest::newRow("gateway not hexadecimal") << lineWith(2, "0100000G") << "\"0100000G\" " + gateway;
    // Nine hex digits go beyond 32 bits and are rejected, just as the metric 4294967296, one above
    // the largest accepted, is rejected below.
    QTest::newRow("gateway above 32 bits") << lineWith(2, "10100000A") << "\"10100000A\" " + gateway;
    QTest::newRow("mask above 32 bits") << lineWith(7, "1FFFFFFFF") << "\"1FFFFFFFF\" " + mask;
    QTest::newRow("metric not decimal") << lineWith(6, "1a") << "\"1a\" " + metric;
    QTest::newRow("metric negative") << lineWith(6, "-1") << "\"-1\" " + metric;
    QTest::newRow("metric above 32 bits") << lineWith(6, "4294967296") << "\"4294967296\" " + metric;
    QTest::newRow("destination unprintable") << lineWith(1, "\x01") << "\"\\x01\" " + network;

    // The destination fails first: mask and metric are not looked at.
    QByteArrayList fields = goodFields();
    fields[1] = "nothex";
    fields[6] = "x";
    fields[7] = "y";
    QTest::newRow("destination first of several") << kernelLine(fields) << "\"nothex\" " + network;

    // Seven fields instead of the eleven of a full row; the warning then quotes the whole line.
    QTest::newRow("too few fields") << QByteArray("eth0\t0000000A\t0100000A\t0003\t0\t0\t10\n")
                                    << "\"eth0\\t0000000A\\t0100000A\\t0003\\t0\\t0\\t10\\n\" "
                                           "' doesn't looks like complete route line.";
}

void tst_RouteTable::badField()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, warning);

    // The bad line sits between two good rows whose devices are named before and after.
    QByteArrayList before = goodFields();
    before[0] = "before";
    QByteArrayList after = goodFields();
    after[0] = "after";
    const QByteArray text = QByteArray(kHeader) + '\n' + kernelLine(before) + line + kernelLine(after);

    logRecorder recorder;
    const routeTable table(text);

    // Exactly one warning, and both good rows are kept in order: a bad line is skipped and parsing
    // goes on after it.
    QCOMPARE(recorder.messages(QtWarningMsg), QStringList(kWarningStart + warning));
    QCOMPARE(table.routes().size(), 2);
    QCOMPARE(table.routes().at(0).device, QString("before"));
    QCOMPARE(table.routes().at(1).device, QString("after"));
}

void tst_RouteTable::liveTable()
{
    QVERIFY(runIp({"tuntap", "add", "dev", "rt0", "mode", "tun"}));
    QVERIFY(runIp({"addr", "add", "10.20.0.1/24", "dev", "rt0"}));
    QVERIFY(runIp({"link", "set", "rt0", "up"}));
    QVERIFY(runIp({"route", "add", "default", "via", "10.20.0.254", "metric", "33"}));
    QVERIFY(runIp({"route", "add", "10.30.0.0/16", "via", "10.20.0.253"}));

    QTest::ignoreMessage(QtDebugMsg, "Current routing table:\n"
                                     "0.0.0.0/0.0.0.0 via 10.20.0.254 dev rt0 metric 33\n"
                                     "10.20.0.0/255.255.255.0 dev rt0 metric 0 local\n"
                                     "10.30.0.0/255.255.0.0 via 10.20.0.253 dev rt0 metric 0\n");
    // The default constructor reads the live /proc/net/route.
    const routeTable table;

    QCOMPARE(table.getExceptionGatewayForAddress(QHostAddress("10.30.1.1")),
             qMakePair(QHostAddress("10.20.0.253"), QString("rt0")));
    QCOMPARE(table.getExceptionGatewayForAddress(QHostAddress("192.0.2.1")),
             qMakePair(QHostAddress("10.20.0.254"), QString("rt0")));
    QVERIFY(table.getExceptionGatewayForAddress(QHostAddress("10.20.0.9")).first.isNull());

    // Deleting the device also takes its address and routes out of the kernel's table.
    QVERIFY(runIp({"tuntap", "del", "dev", "rt0", "mode", "tun"}));
}

void tst_RouteTable::unreadableFile()
{
    // /proc/net is this process's /proc/self/net: an empty file system laid
    // over it (in this test's own mount namespace) hides the routing table.
    QVERIFY2(mount("tmpfs", "/proc/self/net", "tmpfs", 0, nullptr) == 0, strerror(errno));
    // Once from the constructor, once from the explicit load.
    QTest::ignoreMessage(QtCriticalMsg, "Couldn't open /proc/net/route file to read routing table.");
    QTest::ignoreMessage(QtCriticalMsg, "Couldn't open /proc/net/route file to read routing table.");
    // The default constructor already tries to read the table and fails; load then tries again.
    routeTable table;
    const bool loaded = table.load();
    // Unmounted before the result is checked, so a failing check does not leave the table hidden.
    QVERIFY(umount("/proc/self/net") == 0);

    QVERIFY(!loaded);
    QVERIFY(table.routes().isEmpty());
}

QTEST_GUILESS_MAIN(tst_RouteTable)
#include "tst_routetable.moc"
