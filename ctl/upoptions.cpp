/*
 * Turns the arguments after `up` into a ConfigureTun parameter map and a UDP peer address and
 * port. parse declares the options to QCommandLineParser and handles help, stray positional
 * arguments, missing options and repeated options. It then runs the take helpers in a chain that
 * stops at the first failure; each helper writes keys into mRequest or sets the peer, and records
 * its reason through fail. Repeatable options become per-entry keys built by indexed from
 * positions 0, 1, 2 and so on, and summary reads them back until the first missing index. Routes
 * also keep a readable network/prefix text in mRouteTexts for summary.
 */
#include "upoptions.h"

#include "tunnelparameters.h"

#include <QCommandLineParser>
#include <QRegularExpression>

namespace {

const QString kDefaultNetmask = QStringLiteral("255.255.255.0");
const QString kDefaultMtu = QStringLiteral("1400");
// Largest value takeNumber accepts, so a number that passes always fits the quint32 it is stored
// as.
constexpr quint32 kMaxNumber = 0xFFFFFFFF;
// Largest port accepted; takePeer also rejects 0.
constexpr quint32 kMaxPort = 0xFFFF;

// Four decimal parts only: the parser also takes shorthands such as "10.1"
// for 10.0.0.1, which in a route or a DNS server is more likely a typing error.
QHostAddress ipv4Address(const QString &text)
{
    static const QRegularExpression dotted(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    QHostAddress address;
    if (!dotted.match(text).hasMatch() || !address.setAddress(text))
        return QHostAddress();
    return address;
}

QString dottedNetmask(int prefixLength)
{
    // Example: 20 gives ~0 << 12 = 0xFFFFF000, shown as 255.255.240.0. Prefix 0 is handled apart
    // because shifting a 32-bit value by 32 is undefined.
    return QHostAddress(prefixLength == 0 ? 0u : ~quint32(0) << (32 - prefixLength)).toString();
}

// "10.0.0.0/8" or "10.0.0.0/255.0.0.0"; a prefix length of -1 when the text
// is neither. Without the mask the parser would guess one from the address.
QPair<QHostAddress, int> ipv4Subnet(const QString &text)
{
    const int slash = text.indexOf(QLatin1Char('/'));
    // The part before the slash must be in the strict dotted form. The part after it is left to
    // parseSubnet, which takes either a prefix length or a dotted mask.
    if (slash < 0 || ipv4Address(text.left(slash)).isNull())
        return {QHostAddress(), -1};
    const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(text);
    // Rejects a non-IPv4 result and prefix lengths outside 0..32.
    if (subnet.first.protocol() != QAbstractSocket::IPv4Protocol || subnet.second < 0 || subnet.second > 32)
        return {QHostAddress(), -1};
    return subnet;
}

// Substitutes the index into key with QString::arg, giving each entry of a repeatable option its
// own key.
QString indexed(const QString &key, int index)
{
    return key.arg(index);
}

} // namespace

QString upOptions::helpText()
{
    return QStringLiteral(
        "Usage: orbis-tunctl up --address ADDRESS --gateway ADDRESS --peer ADDRESS:PORT [OPTIONS]\n"
        "\n"
        "Opens and configures a tunnel on the running service and relays its packets\n"
        "to and from a UDP peer, one datagram per IP packet, without encryption (for\n"
        "example socat UDP-LISTEN:PORT TUN:... on the other side), until SIGINT or\n"
        "SIGTERM; then removes the configuration and closes the tunnel.\n"
        "\n"
        "  --address ADDRESS        the tunnel's own IPv4 address\n"
        "  --netmask MASK           its netmask, dotted or a prefix length (default 255.255.255.0)\n"
        "  --gateway ADDRESS        the gateway on the tunnel, next hop of every route\n"
        "  --mtu N                  the interface MTU (default 1400)\n"
        "  --route NETWORK/MASK     a network to reach through the tunnel (repeatable);\n"
        "                           0.0.0.0/0 sends everything through it\n"
        "  --exclude ADDRESS        an address kept on its present path (repeatable);\n"
        "                           exclude the peer when a route covers it\n"
        "  --dns ADDRESS            a DNS server reached through the tunnel (repeatable)\n"
        "  --search DOMAIN          a DNS search domain (repeatable)\n"
        "  --peer ADDRESS:PORT      the UDP peer that carries the tunnel's packets\n"
        "\n"
        "Exit status 0 when the tunnel was removed cleanly after the signal, 1 on any\n"
        "failure.\n");
}

bool upOptions::parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption help(QStringList{"h", "help"});
    const QCommandLineOption address("address", QString(), "ADDRESS");
    // With their defaults, --netmask and --mtu always have a value even when not given.
    const QCommandLineOption netmask("netmask", QString(), "MASK", kDefaultNetmask);
    const QCommandLineOption gateway("gateway", QString(), "ADDRESS");
    const QCommandLineOption mtu("mtu", QString(), "N", kDefaultMtu);
    const QCommandLineOption route("route", QString(), "NETWORK/MASK");
    const QCommandLineOption exclude("exclude", QString(), "ADDRESS");
    const QCommandLineOption dns("dns", QString(), "ADDRESS");
    const QCommandLineOption search("search", QString(), "DOMAIN");
    const QCommandLineOption peer("peer", QString(), "ADDRESS:PORT");
    parser.addOptions({help, address, netmask, gateway, mtu, route, exclude, dns, search, peer});
    // QCommandLineParser takes the first element as the program name, so a name is prepended and
    // every real argument is parsed as an option.
    if (!parser.parse(QStringList{QStringLiteral("orbis-tunctl up")} + arguments))
        return fail(parser.errorText());
    // Help is answered before missing or malformed options are checked, so `up --help` alone
    // succeeds. Unknown options still fail in parse above.
    if (parser.isSet(help)) {
        mHelpRequested = true;
        return true;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    for (const QCommandLineOption &required : {address, gateway, peer}) {
        if (!parser.isSet(required))
            return fail(QStringLiteral("--%1 is required").arg(required.names().first()));
    }
    // parser.value returns only the last of repeated values, so a repeat of these would otherwise
    // be silently reduced to one.
    for (const QCommandLineOption &single : {address, netmask, gateway, mtu, peer}) {
        if (parser.values(single).size() > 1)
            return fail(QStringLiteral("--%1 given more than once").arg(single.names().first()));
    }
    // Cleared so that parsing again on the same object does not keep entries from the earlier
    // parse.
    mRequest.clear();
    mRouteTexts.clear();
    // && stops at the first failing helper and leaves its reason in mError. mRequest may then
    // still hold the keys of the helpers that ran before it.
    return takeAddress("--address", parser.value(address), QLatin1String(tunnelParameters::ClientAddress))
        && takeNetmask(parser.value(netmask))
        && takeAddress("--gateway", parser.value(gateway), QLatin1String(tunnelParameters::GatewayAddress))
        && takeNumber("--mtu", parser.value(mtu), kMaxNumber, QLatin1String(tunnelParameters::MTU))
        && takeRoutes(parser.values(route))
        && takeList("--exclude", parser.values(exclude), QLatin1String(tunnelParameters::ExcludeAddress), true)
        && takeList("--dns", parser.values(dns), QLatin1String(tunnelParameters::Dns), true)
        && takeList("--search", parser.values(search), QLatin1String(tunnelParameters::SearchDomain), false)
        && takePeer(parser.value(peer));
}

QString upOptions::summary() const
{
    // Collects an indexed key's values from index 0 up to the first missing one, matching
    // takeList, which stores its entries without gaps.
    const auto join = [this](const QString &key) {
        QStringList values;
        for (int index = 0; mRequest.contains(indexed(key, index)); ++index)
            values.append(mRequest.value(indexed(key, index)).toString());
        return values.isEmpty() ? QStringLiteral("none") : values.join(QLatin1Char(' '));
    };
    return QStringLiteral("%1 netmask %2 gateway %3, MTU %4, routes %5, excluded %6, DNS %7, search %8")
        .arg(mRequest.value(QLatin1String(tunnelParameters::ClientAddress)).toString(),
             mRequest.value(QLatin1String(tunnelParameters::Netmask)).toString(),
             mRequest.value(QLatin1String(tunnelParameters::GatewayAddress)).toString(),
             mRequest.value(QLatin1String(tunnelParameters::MTU)).toString(),
             mRouteTexts.isEmpty() ? QStringLiteral("none") : mRouteTexts.join(QLatin1Char(' ')),
             join(QLatin1String(tunnelParameters::ExcludeAddress)), join(QLatin1String(tunnelParameters::Dns)),
             join(QLatin1String(tunnelParameters::SearchDomain)));
}

bool upOptions::fail(const QString &reason)
{
    mError = reason;
    return false;
}

bool upOptions::takeAddress(const QString &option, const QString &text, const QString &key)
{
    const QHostAddress address = ipv4Address(text);
    if (address.isNull())
        return fail(QStringLiteral("%1: \"%2\" is not an IPv4 address").arg(option, text));
    mRequest.insert(key, address.toString());
    return true;
}

bool upOptions::takeNetmask(const QString &text)
{
    const int prefixLength = ipv4Subnet(QStringLiteral("0.0.0.0/") + text).second;
    if (prefixLength < 0)
        return fail(QStringLiteral("--netmask: \"%1\" is neither a netmask nor a prefix length").arg(text));
    mRequest.insert(QLatin1String(tunnelParameters::Netmask), dottedNetmask(prefixLength));
    return true;
}

bool upOptions::takeNumber(const QString &option, const QString &text, quint32 maximum, const QString &key)
{
    bool ok = false;
    // Parsed as 64 bits, so a value above 0xFFFFFFFF fails the comparison instead of wrapping when
    // cast to quint32.
    const qulonglong number = text.toULongLong(&ok);
    if (!ok || number > maximum)
        return fail(QStringLiteral("%1: \"%2\" is not a number from 0 to %3").arg(option, text).arg(maximum));
    mRequest.insert(key, QVariant::fromValue(quint32(number)));
    return true;
}

bool upOptions::takeRoutes(const QStringList &texts)
{
    for (int index = 0; index < texts.size(); ++index) {
        const QPair<QHostAddress, int> subnet = ipv4Subnet(texts.at(index));
        if (subnet.second < 0)
            return fail(QStringLiteral("--route: \"%1\" is not a network such as 10.1.0.0/16 or "
                                       "10.1.0.0/255.255.0.0")
                            .arg(texts.at(index)));
        const QString netmask = dottedNetmask(subnet.second);
        const QString network =
            QHostAddress(subnet.first.toIPv4Address() & QHostAddress(netmask).toIPv4Address()).toString();
        // Each route is stored as a nested map of network and netmask under the indexed Resource
        // key.
        mRequest.insert(indexed(QLatin1String(tunnelParameters::Resource), index),
                        QVariantMap{{QLatin1String(tunnelParameters::Network), network},
                                    {QLatin1String(tunnelParameters::Netmask), netmask}});
        mRouteTexts.append(network + QLatin1Char('/') + QString::number(subnet.second));
    }
    return true;
}

bool upOptions::takeList(const QString &option, const QStringList &texts, const QString &key, bool addresses)
{
    for (int index = 0; index < texts.size(); ++index) {
        // Search domains are stored as given, without any check. Addresses go through takeAddress
        // and its strict dotted form, and the first bad one ends the list with its reason.
        if (!addresses) {
            mRequest.insert(indexed(key, index), texts.at(index));
            continue;
        }
        if (!takeAddress(option, texts.at(index), indexed(key, index)))
            return false;
    }
    return true;
}

bool upOptions::takePeer(const QString &text)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const uint port = colon < 0 ? 0 : text.mid(colon + 1).toUInt(&ok);
    // With no colon, left(-1) returns the whole text, and the colon < 0 test below rejects it.
    mPeerAddress = ipv4Address(text.left(colon));
    if (colon < 0 || !ok || port == 0 || port > kMaxPort || mPeerAddress.isNull())
        return fail(QStringLiteral("--peer: \"%1\" is not an IPv4 address and a port, such as 192.0.2.1:5555")
                        .arg(text));
    mPeerPort = quint16(port);
    return true;
}
