// The log of the service binary under a client that tries to flood or forge
// it, at the default verbosity: the three abuses of a local user (OpenTun with
// 64 names of 4096 characters, ConfigureTun with MTU 0 in a loop, a name
// holding a line break), each sent back to back for a few seconds while the
// log's growth is measured.
#include "serviceprocess.h"
#include "tunnelclient.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QtTest>

namespace {

// The bound on the log's growth from one connection after its first second.
constexpr qint64 kMaxBytesPerSecond = 64 * 1024;
constexpr int kAbuseMs = 3000;

const char kForgedLine[] = "Warning   OrbisClient tunnel service stopped (application mode).";

enum abuse { LongNames, MtuZero, LineBreak };

QStringList longNames()
{
    QStringList names;
    for (int i = 0; i < 64; ++i)
        names << QString(4096, QLatin1Char('a' + i % 26));
    return names;
}

void openTunWithLongNames(TunnelClient &client)
{
    client.sendCommand(TunnelClient::OpenTun, {{QStringLiteral("DesiredDeviceNames"), longNames()}});
}

// The first OpenTun opens a device; every ConfigureTun after it is refused
// for its MTU of 0.
void configureWithMtuZero(TunnelClient &client)
{
    client.sendCommand(TunnelClient::ConfigureTun, {{QStringLiteral("ClientAddress"), QStringLiteral("10.8.0.6")},
                                                    {QStringLiteral("Netmask"), QStringLiteral("255.255.255.0")},
                                                    {QStringLiteral("GatewayAddress"), QStringLiteral("10.8.0.1")},
                                                    {QStringLiteral("MTU"), 0u}});
}

void openTunWithLineBreak(TunnelClient &client)
{
    client.sendCommand(TunnelClient::OpenTun,
                       {{QStringLiteral("DesiredDeviceNames"),
                         QStringList{QStringLiteral("x\n") + QLatin1String(kForgedLine)}}});
}

void send(abuse kind, TunnelClient &client)
{
    switch (kind) {
    case LongNames:
        openTunWithLongNames(client);
        break;
    case MtuZero:
        configureWithMtuZero(client);
        break;
    case LineBreak:
        openTunWithLineBreak(client);
        break;
    }
}

qint64 fileSize(const QString &path)
{
    return QFileInfo(path).size();
}

} // namespace

class tst_LogFlood : public QObject
{
    Q_OBJECT

private slots:
    void logGrowthIsBounded_data();
    void logGrowthIsBounded();
    void clientTextCannotStartALine();
};

void tst_LogFlood::logGrowthIsBounded_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("openFirst");
    QTest::newRow("OpenTun with 64 names of 4096 characters") << int(LongNames) << false;
    QTest::newRow("ConfigureTun with MTU 0") << int(MtuZero) << true;
    QTest::newRow("OpenTun with a name holding a line break") << int(LineBreak) << false;
}

// Requests back to back, each answered before the next: the log grows by no
// more than the bound per second after the first second. The rate is printed
// for the record.
void tst_LogFlood::logGrowthIsBounded()
{
    QFETCH(int, kind);
    QFETCH(bool, openFirst);
    serviceProcess service;
    QVERIFY(service.start({}));
    TunnelClient client;
    QVERIFY(client.connectToService());
    TunnelMessage response;
    if (openFirst) {
        client.sendCommand(TunnelClient::OpenTun);
        QVERIFY(client.waitForResponse(response));
        QVERIFY(response.isOk());
    }

    QElapsedTimer clock;
    clock.start();
    qint64 sizeAfterFirstSecond = -1;
    qint64 firstSecondMs = 0;
    int requests = 0;
    while (clock.elapsed() < kAbuseMs) {
        send(abuse(kind), client);
        QVERIFY(client.waitForResponse(response));
        QVERIFY(response.isFailed());
        ++requests;
        if (sizeAfterFirstSecond < 0 && clock.elapsed() >= 1000) {
            sizeAfterFirstSecond = fileSize(service.logFile());
            firstSecondMs = clock.elapsed();
        }
    }
    const qint64 grown = fileSize(service.logFile()) - sizeAfterFirstSecond;
    const double seconds = (clock.elapsed() - firstSecondMs) / 1000.0;
    const double rate = grown / seconds;
    qInfo("%d requests, log grew %lld bytes in %.2f s after the first second: %.0f bytes/s", requests, grown,
          seconds, rate);
    QVERIFY2(rate <= kMaxBytesPerSecond, qPrintable(QStringLiteral("%1 bytes/s").arg(rate)));
    QVERIFY(service.stop());
    QFile log(service.logFile());
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains(" lines suppressed"));
}

// A name holding a line break stays within its line: every line of the log
// starts with a time stamp, and the forged text is there only escaped.
void tst_LogFlood::clientTextCannotStartALine()
{
    serviceProcess service;
    QVERIFY(service.start({}));
    TunnelClient client;
    QVERIFY(client.connectToService());
    openTunWithLineBreak(client);
    TunnelMessage response;
    QVERIFY(client.waitForResponse(response));
    QVERIFY(service.stop());

    QFile log(service.logFile());
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    const QRegularExpression stamp(QStringLiteral("^[A-Z][a-z]{2} [0-9]{1,2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "));
    for (const QByteArray &bytes : text.split('\n')) {
        if (bytes.isEmpty())
            continue;
        const QString line = QString::fromUtf8(bytes);
        const QRegularExpressionMatch match = stamp.match(line);
        QVERIFY2(match.hasMatch(), bytes.constData());
        const QString afterLevel = line.mid(match.capturedLength() + 10);
        QVERIFY2(!afterLevel.startsWith(QLatin1String(kForgedLine)), bytes.constData());
    }
    QVERIFY2(text.contains(QByteArray("x\\n") + kForgedLine), text.constData());
}

QTEST_GUILESS_MAIN(tst_LogFlood)
#include "tst_logflood.moc"
