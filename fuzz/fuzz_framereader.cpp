// One connection's frame reader fed with arbitrary bytes as a client would
// send them: the bytes go into one end of a socket pair, a connection object
// reads the other end, cuts frames, decodes and dispatches them (OpenTun
// opens a TUN interface, so this runs only in private namespaces; no tool is
// known, so nothing is executed). The first byte of the input sets the size of
// the pieces the stream arrives in.
#include "commandinterfaceinstance.h"
#include "fuzzsupport.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QPointer>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads whatever the service answered, so that its writes never stall.
void drain(int fd)
{
    char buffer[65536];
    while (::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
    }
}

// Lets the connection read everything the socket holds.
void deliver(QLocalSocket *socket, const QPointer<commandInterfaceInstance> &connection, int peer)
{
    for (int round = 0; round < 64 && connection; ++round) {
        socket->waitForReadyRead(0);
        QCoreApplication::processEvents();
        drain(peer);
        if (socket->bytesAvailable() == 0)
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The interfaces it opens must never be this machine's own.
    if (qgetenv("ORBIS_IN_NAMESPACE") != "1") {
        std::fprintf(stderr, "Run this inside tests/support/in-namespace.sh\n");
        std::exit(2);
    }
    fuzzSupport::initialize(argc, argv);
    // Tool discovery never runs here: no tool is known, nothing is executed.
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSupport::nextInput();
    if (size == 0)
        return 0;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        fuzzSupport::fail("no socket pair");
    auto *socket = new QLocalSocket;
    socket->setSocketDescriptor(ends[0]);
    QPointer<commandInterfaceInstance> connection(new commandInterfaceInstance(socket, nullptr));

    const size_t piece = 1 + data[0] % 64 * 37;
    for (size_t offset = 1; offset < size && connection; offset += piece) {
        const size_t length = qMin(piece, size - offset);
        if (::send(ends[1], data + offset, length, MSG_NOSIGNAL) != ssize_t(length))
            break;
        deliver(socket, connection, ends[1]);
    }
    ::close(ends[1]);
    deliver(socket, connection, -1);
    delete connection.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
