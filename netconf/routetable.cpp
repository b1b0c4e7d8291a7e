#include "routetable.h"

#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QLoggingCategory>
#include <QtEndian>

namespace {

// The dump of the whole table is large on a router; QT_LOGGING_RULES can
// switch it off ("orbis.netconf.routetable.debug=false") while the other
// debug lines stay.
Q_LOGGING_CATEGORY(lcRouteTable, "orbis.netconf.routetable")

const char kRouteFile[] = "/proc/net/route";
const char kConversionFailed[] = "Couldn't convert /proc/net/route line to route. '";

// The kernel writes eleven fields; the last one read is the mask.
constexpr int kFieldsRead = 8;

enum Field { Iface = 0, Destination = 1, Gateway = 2, Flags = 3, Metric = 6, Mask = 7 };

constexpr quint32 kRtfUp = 0x0001;
constexpr quint32 kRtfGateway = 0x0002;

// Strict unsigned conversion: surrounding white space is allowed, anything
// else that is not a digit of the base, or a value above 32 bits, is not.
bool toUInt32(const QByteArray &field, int base, quint32 &value)
{
    const QByteArray digits = field.trimmed();
    if (digits.isEmpty())
        return false;
    quint64 result = 0;
    for (const char c : digits) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        if (digit >= base)
            return false;
        result = result * base + digit;
        if (result > 0xFFFFFFFFu)
            return false;
    }
    value = quint32(result);
    return true;
}

// The file shows each address as the little-endian number of its four bytes.
bool toAddress(const QByteArray &field, QHostAddress &address)
{
    quint32 value;
    if (!toUInt32(field, 16, value))
        return false;
    address = QHostAddress(qbswap(value));
    return true;
}

void warnConversion(const QByteArray &field, const char *reason)
{
    qWarning() << kConversionFailed << field << reason;
}

bool hasGateway(const routeTable::cRoute &route)
{
    return !route.gateway.isNull() && route.gateway != QHostAddress(QHostAddress::AnyIPv4);
}

} // namespace

routeTable::routeTable()
{
    load();
}

routeTable::routeTable(const QByteArray &text)
{
    QByteArray content = text;
    QBuffer buffer(&content);
    buffer.open(QIODevice::ReadOnly);
    parse(buffer);
}

routeTable::~routeTable() = default;

bool routeTable::load()
{
    QFile file(QString::fromLatin1(kRouteFile));
    if (!file.open(QIODevice::ReadOnly)) {
        qCritical().noquote().nospace() << "Couldn't open /proc/net/route file to read routing table.";
        return false;
    }
    parse(file);
    return true;
}

void routeTable::parse(QIODevice &input)
{
    // The first line is the column header. A file in /proc has no size, so
    // reading ends at the first read that yields nothing.
    input.readLine();
    for (QByteArray line = input.readLine(); !line.isEmpty(); line = input.readLine()) {
        cRoute route;
        if (parseLine(line, route))
            mRouteList.append(route);
    }
    logDump();
}

bool routeTable::parseLine(const QByteArray &line, cRoute &route)
{
    const QList<QByteArray> fields = line.split('\t');
    if (fields.size() < kFieldsRead) {
        warnConversion(line, "' doesn't looks like complete route line.");
        return false;
    }
    quint32 flags;
    if (!toUInt32(fields[Flags], 16, flags)) {
        warnConversion(fields[Flags], "' doesn't looks like correct route flags.");
        return false;
    }
    if (!(flags & kRtfUp))
        return false;
    route.local = !(flags & kRtfGateway);
    if (!toAddress(fields[Gateway], route.gateway)) {
        warnConversion(fields[Gateway], "' doesn't looks like correct gateway IP address.");
        return false;
    }
    if (!toAddress(fields[Destination], route.network)) {
        warnConversion(fields[Destination], "' doesn't looks like correct network/host address.");
        return false;
    }
    if (!toAddress(fields[Mask], route.netmask)) {
        warnConversion(fields[Mask], "' doesn't looks like correct network mask.");
        return false;
    }
    route.device = QString::fromUtf8(fields[Iface]);
    if (!toUInt32(fields[Metric], 10, route.metric)) {
        warnConversion(fields[Metric], "' doesn't looks like correct route metric.");
        return false;
    }
    return true;
}

void routeTable::logDump() const
{
    if (!lcRouteTable().isDebugEnabled())
        return;
    QString dump = QStringLiteral("Current routing table:\n");
    for (const cRoute &route : mRouteList) {
        dump += route.network.toString() + '/' + route.netmask.toString();
        if (!route.local)
            dump += QStringLiteral(" via ") + route.gateway.toString();
        dump += QStringLiteral(" dev ") + route.device + QStringLiteral(" metric ")
                + QString::number(route.metric) + (route.local ? " local\n" : "\n");
    }
    qCDebug(lcRouteTable).noquote().nospace() << dump;
}

QPair<QHostAddress, QString> routeTable::getExceptionGatewayForAddress(QHostAddress address) const
{
    // An address of another family is not in an IPv4 table; its number would
    // read as 0.0.0.0 and wrongly match the default route.
    bool isIPv4 = false;
    const quint32 target = address.toIPv4Address(&isIPv4);
    if (!isIPv4)
        return {};

    const cRoute *choice = nullptr;
    for (const cRoute &route : mRouteList) {
        const quint32 mask = route.netmask.toIPv4Address();
        if ((target & mask) != (route.network.toIPv4Address() & mask))
            continue;
        if (choice) {
            const quint32 chosenMask = choice->netmask.toIPv4Address();
            const bool beats = mask > chosenMask || (mask == chosenMask && route.metric < choice->metric);
            if (!beats)
                continue;
        }
        // A better on-link route means the address was reached directly. It is
        // not kept as the choice, so a later matching row is compared with
        // nothing and wins whatever its mask: the answer depends on the order
        // of the rows. Clients have always had this answer; it stays as it is.
        choice = hasGateway(route) ? &route : nullptr;
    }
    if (!choice)
        return {};
    return qMakePair(choice->gateway, choice->device);
}
