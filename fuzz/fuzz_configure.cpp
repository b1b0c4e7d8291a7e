// ConfigureTun reading, planning and applying on a device whose tools are
// absent, so that nothing is executed: the input is a message body, its
// parameters the request. The plan is held against the plain quadratic
// planning of the tests, so a wrong route or order is a finding too.
#include "../tests/netconf/referenceplan.h"
#include "../tests/support/tundevicetestpeer.h"
#include "fuzzsupport.h"
#include "tunnelioblock.h"
#include "tunnelresponse.h"

#include <QDataStream>

#include <cstdio>
#include <memory>

namespace {

// A snapshot with a default route, an on-link network and a route through an
// interface named like the tunnel.
const char kSnapshot[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "tun0\t000010AC\tFE01A8C0\t0003\t0\t0\t100\t0000F0FF\t0\t0\t0\n";

QString routeText(const tunRoute &route)
{
    return route.network.toString() + '/' + route.netmask.toString() + " -> " + route.gateway.toString() + " ("
         + route.device + ')';
}

// The resources as the request lists them, for the reference.
QList<QPair<QHostAddress, QHostAddress>> resourcesOf(const QVariantMap &parameters)
{
    QList<QPair<QHostAddress, QHostAddress>> resources;
    for (int index = 0; parameters.contains(QStringLiteral("Resource%1").arg(index)); ++index) {
        const QVariantMap resource = parameters.value(QStringLiteral("Resource%1").arg(index)).toMap();
        resources << qMakePair(QHostAddress(resource.value(QStringLiteral("Network")).toString()),
                               QHostAddress(resource.value(QStringLiteral("Netmask")).toString()));
    }
    return resources;
}

void reportDifference(const QList<tunRoute> &planned, const QList<tunRoute> &expected)
{
    std::fprintf(stderr, "Planned %d routes, the reference %d:\n", planned.size(), expected.size());
    for (int i = 0; i < qMax(planned.size(), expected.size()); ++i)
        std::fprintf(stderr, "  %s | %s\n", i < planned.size() ? qPrintable(routeText(planned.at(i))) : "-",
                     i < expected.size() ? qPrintable(routeText(expected.at(i))) : "-");
    fuzzSupport::fail("the plan differs from the reference");
}

QVariantMap withoutResources(const QVariantMap &parameters)
{
    QVariantMap rest = parameters;
    for (auto it = rest.begin(); it != rest.end();)
        it = it.key().startsWith(QLatin1String("Resource")) ? rest.erase(it) : std::next(it);
    return rest;
}

void checkAgainstReference(const tunConfigRequest &request, const QList<QHostAddress> &pending,
                           const QVariantMap &parameters, const QString &deviceName)
{
    static const routeTable snapshot{QByteArray(kSnapshot)};
    const referencePlan expected = planReference(resourcesOf(parameters), pending, snapshot, request.ip, deviceName);
    if (request.routes != expected.routes)
        reportDifference(request.routes, expected.routes);
}

// Reads and plans the request as the device does for ConfigureTun, holds the
// plan against the reference, and applies it (no tool is known: nothing runs).
void configure(tunDevice &device, const QVariantMap &parameters)
{
    const tunDeviceTestPeer peer(device);
    // The exclusions go in first, so that the order the device keeps them
    // in is known to the reference; reading them again changes nothing.
    // Whatever fails this first read fails the whole request too.
    tunConfigRequest exclusionsOnly;
    QString failure;
    peer.readRequest(withoutResources(parameters), exclusionsOnly, failure);
    const QList<QHostAddress> pending = peer.excludeAddresses().values();
    tunConfigRequest request;
    if (!peer.readRequest(parameters, request, failure))
        return;
    checkAgainstReference(request, pending, parameters, device.deviceName());
    const std::unique_ptr<tunnelResponse> response(peer.apply(request));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzzSupport::initialize(argc, argv);
    // Tool discovery never runs here: no tool is known, so applying a request
    // runs nothing and fails.
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSupport::nextInput();
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    QDataStream stream(body);
    std::unique_ptr<tunnelIOBlock> block(getIOBlockFromDataStream(stream));
    if (!block)
        return 0;

    tunDevice device(QStringLiteral("tun0"), nullptr);
    const tunDeviceTestPeer peer(device);
    peer.setNames(QStringLiteral("tun0"));
    peer.useRouteTable(kSnapshot);
    configure(device, block->mParameters);
    return 0;
}
