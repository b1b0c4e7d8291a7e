// The routing-table parser on arbitrary text in the /proc/net/route format,
// then the exclusion query for addresses taken from the same bytes.
#include "fuzzsupport.h"
#include "routetable.h"

#include <QByteArray>
#include <QHostAddress>
#include <QtEndian>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzzSupport::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSupport::nextInput();
    const routeTable table(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    for (size_t offset = 0; offset + 4 <= size && offset < 64; offset += 4)
        table.getExceptionGatewayForAddress(QHostAddress(qFromBigEndian<quint32>(data + offset)));
    table.getExceptionGatewayForAddress(QHostAddress(QStringLiteral("::1")));
    return 0;
}
