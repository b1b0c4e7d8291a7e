// Relay benchmark. Pushes a stream of packets through the service in each
// direction and prints packets per second and the service's CPU time per
// packet, next to a bare loop that only reads one TUN descriptor and writes
// another, measured in the same run, and the ratio between the two. Per
// relayed packet it also prints the service's heap allocations (counted by
// the preloaded alloccounter library), its read and write system calls and
// its wake-ups (voluntary context switches). Then it floods the tunnel while
// a client reads slowly and prints the service's peak resident size.
//
//     bench_relay [packets per phase] [UDP payload bytes] [phase...]
//
// Phases, all by default: bare, to-client, to-kernel, round-trips (a twentieth
// of the packets, one at a time through the service and back), slow-reader.
//
// ORBIS_BENCH_SERVICE_WRAPPER, when set, is put in front of the service's
// command line, for example "valgrind --tool=callgrind" (space separated).
//
// It runs itself inside private namespaces (tests/support/in-namespace.sh):
// the service, its socket and every interface exist only there.

#include "benchnamespace.h"

#include "../tests/support/ippackets.h"
#include "../tests/support/kernelnet.h"
#include "../tests/support/tunnelclient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QtEndian>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using ipPackets::kIpHeaderSize;
using ipPackets::kUdpHeaderSize;

constexpr quint16 kPort = 9000;
// A phase is over once nothing has moved for this long after the last
// packet was sent, and given up when nothing moves for kStalledMs.
constexpr int kQuietMs = 300;
constexpr qint64 kStalledMs = 10000;

// --- Environment -----------------------------------------------------------

// Address, no IPv6 (its own traffic would mix with the stream), up.
bool setUpInterface(const QString &name, const QString &address)
{
    kernelNet::disableIPv6(name);
    return kernelNet::bringUp(name, address);
}

int openTun(const char *name)
{
    const int fd = kernelNet::openTunInterface(QString::fromLatin1(name));
    if (fd < 0)
        std::perror("opening a TUN interface");
    return fd;
}

// --- Measurements from /proc -----------------------------------------------

// User plus system time of a process or thread, in seconds.
double cpuSeconds(const QString &statPath)
{
    QFile file(statPath);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = file.readAll();
    // Fields after the command name, which ends with the last ')': state is
    // field 3, utime 14, stime 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toULongLong() + fields[12].toULongLong()) / double(sysconf(_SC_CLK_TCK));
}

double processCpu(qint64 pid)
{
    return cpuSeconds(QStringLiteral("/proc/%1/stat").arg(pid));
}

double threadCpu()
{
    return cpuSeconds(QStringLiteral("/proc/self/task/%1/stat").arg(long(syscall(SYS_gettid))));
}

// A "Vm...:" line of /proc/<pid>/status, in KiB.
qint64 memoryKiB(qint64 pid, const QByteArray &key)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// A "name: value" line of /proc/<pid>/io or /proc/<pid>/status.
quint64 procCounter(qint64 pid, const char *file, const QByteArray &key)
{
    QFile source(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!source.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : source.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().toULongLong();
    return 0;
}

// The heap allocations the preloaded counter has seen in the service so far.
class AllocationCounter
{
public:
    static constexpr const char *kFile = "/tmp/orbis-bench-allocations";

    static bool available() { return ORBIS_ALLOC_COUNTER[0] != '\0'; }

    static quint64 count()
    {
        quint64 value = 0;
        QFile file{QString::fromLatin1(kFile)};
        if (file.open(QIODevice::ReadOnly))
            file.read(reinterpret_cast<char *>(&value), sizeof(value));
        return value;
    }
};

// What the service process has spent so far.
struct ProcessCounters
{
    double cpuSeconds = 0;
    quint64 allocations = 0;
    quint64 syscalls = 0;
    quint64 wakeups = 0;

    static ProcessCounters of(qint64 pid)
    {
        ProcessCounters counters;
        counters.cpuSeconds = processCpu(pid);
        counters.allocations = AllocationCounter::count();
        counters.syscalls = procCounter(pid, "io", "syscr:") + procCounter(pid, "io", "syscw:");
        counters.wakeups = procCounter(pid, "status", "voluntary_ctxt_switches:");
        return counters;
    }

    ProcessCounters operator-(const ProcessCounters &earlier) const
    {
        return {cpuSeconds - earlier.cpuSeconds, allocations - earlier.allocations, syscalls - earlier.syscalls,
                wakeups - earlier.wakeups};
    }
};

// Packets the kernel received from an interface (what was written into the TUN descriptor).
quint64 receivedByKernel(const QString &interface)
{
    QFile file(QStringLiteral("/proc/net/dev"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed() == interface.toLatin1())
            return line.mid(colon + 1).simplified().split(' ').value(1).toULongLong();
    }
    return 0;
}

// Sends count UDP datagrams from a local address to a peer routed into a
// TUN interface, as fast as the kernel takes them.
class Generator
{
public:
    Generator(const char *from, const char *to, quint64 count, int payloadSize)
        : mThread([=] { run(from, to, count, payloadSize); })
    {
    }
    ~Generator() { mThread.join(); }
    bool done() const { return mDone; }

private:
    void run(const char *from, const char *to, quint64 count, int payloadSize)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(from);
        sockaddr_in peer = local;
        peer.sin_addr.s_addr = inet_addr(to);
        peer.sin_port = htons(kPort);
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0)
            std::perror("generator bind");
        const std::vector<char> payload(size_t(payloadSize), 'p');
        for (quint64 i = 0; i < count; ++i)
            sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&peer), sizeof(peer));
        close(fd);
        mDone = true;
    }

    std::atomic<bool> mDone{false};
    std::thread mThread;
};

// Sends every datagram that arrives at an address back to where it came from.
class Echo
{
public:
    Echo(const char *address, quint16 port) : mFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(address);
        local.sin_port = htons(port);
        if (bind(mFd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0)
            std::perror("echo bind");
        mThread = std::thread([this] { run(); });
    }
    ~Echo()
    {
        mStop = true;
        mThread.join();
        close(mFd);
    }

private:
    void run()
    {
        std::vector<char> buffer(65535);
        pollfd readable = {mFd, POLLIN, 0};
        while (!mStop) {
            if (poll(&readable, 1, 100) <= 0)
                continue;
            sockaddr_in peer = {};
            socklen_t peerSize = sizeof(peer);
            const ssize_t length =
                recvfrom(mFd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&peer), &peerSize);
            if (length > 0)
                sendto(mFd, buffer.data(), size_t(length), 0, reinterpret_cast<sockaddr *>(&peer), peerSize);
        }
    }

    int mFd;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

struct Figures
{
    quint64 packets = 0;
    double cpuSeconds = 0;
    double wallSeconds = 0;
    // Of the service only: what it spent while relaying these packets.
    ProcessCounters service;

    double packetsPerSecond() const { return wallSeconds > 0 ? packets / wallSeconds : 0; }
    double cpuMicrosecondsPerPacket() const { return packets ? cpuSeconds * 1e6 / packets : 0; }
    double perPacket(quint64 count) const { return packets ? double(count) / packets : 0; }
};

void print(const char *name, const Figures &figures, const Figures *bare = nullptr)
{
    std::printf("%-28s %9llu packets %10.0f packets/s %7.3f us CPU/packet", name,
                static_cast<unsigned long long>(figures.packets), figures.packetsPerSecond(),
                figures.cpuMicrosecondsPerPacket());
    if (bare && bare->cpuMicrosecondsPerPacket() > 0)
        std::printf("  (%.2fx the bare loop)", figures.cpuMicrosecondsPerPacket() / bare->cpuMicrosecondsPerPacket());
    std::printf("\n");
    if (bare) {
        std::printf("%-28s per packet: ", "");
        if (AllocationCounter::available())
            std::printf("%.3f heap allocations, ", figures.perPacket(figures.service.allocations));
        else
            std::printf("heap allocations not counted in this build, ");
        std::printf("%.3f read/write calls, %.4f wake-ups\n", figures.perPacket(figures.service.syscalls),
                    figures.perPacket(figures.service.wakeups));
    }
    std::fflush(stdout);
}

// --- The bare loop ------------------------------------------------------------

// Reads every packet from one TUN descriptor and writes it to another, in a
// thread of its own so that its CPU time is its own.
Figures bareLoop(quint64 count, int payloadSize)
{
    const int in = openTun("bare0");
    const int out = openTun("bare1");
    if (in < 0 || out < 0 || !setUpInterface("bare0", "10.89.0.1/24") || !setUpInterface("bare1", "10.90.0.1/24"))
        return {};

    Figures figures;
    Generator generator("10.89.0.1", "10.89.0.2", count, payloadSize);
    std::thread loop([&] {
        const double cpuBefore = threadCpu();
        QElapsedTimer clock;
        qint64 lastPacketNs = 0;
        std::vector<char> buffer(65535);
        pollfd readable = {in, POLLIN, 0};
        while (poll(&readable, 1, kQuietMs) > 0 || !generator.done()) {
            ssize_t length;
            while ((length = read(in, buffer.data(), buffer.size())) > 0) {
                if (!figures.packets++)
                    clock.start();
                if (write(out, buffer.data(), size_t(length)) != length)
                    std::perror("bare loop write");
            }
            lastPacketNs = clock.nsecsElapsed();
        }
        figures.cpuSeconds = threadCpu() - cpuBefore;
        figures.wallSeconds = lastPacketNs / 1e9;
    });
    loop.join();
    close(in);
    close(out);
    return figures;
}

// --- The service ----------------------------------------------------------------

// Counts the frames of a byte stream without decoding them.
class FrameCounter
{
public:
    void consume(const char *data, qint64 size)
    {
        while (size > 0) {
            if (mBodyLeft > 0) {
                const qint64 skipped = qMin(mBodyLeft, size);
                mBodyLeft -= skipped;
                data += skipped;
                size -= skipped;
                continue;
            }
            const int taken = int(qMin<qint64>(8 - mHeaderSize, size));
            memcpy(mHeader + mHeaderSize, data, size_t(taken));
            mHeaderSize += taken;
            data += taken;
            size -= taken;
            if (mHeaderSize == 8) {
                mBodyLeft = qFromLittleEndian<qint64>(mHeader);
                mHeaderSize = 0;
                ++frames;
            }
        }
    }
    quint64 frames = 0;

private:
    char mHeader[8];
    int mHeaderSize = 0;
    qint64 mBodyLeft = 0;
};

class ServiceBench
{
public:
    ~ServiceBench()
    {
        mService.terminate();
        mService.waitForFinished(20000);
    }

    bool start()
    {
        QStringList command = QString::fromLocal8Bit(qgetenv("ORBIS_BENCH_SERVICE_WRAPPER"))
                                  .split(QLatin1Char(' '), Qt::SkipEmptyParts);
        command << QStringLiteral(ORBIS_SERVICE_BINARY);
        mService.setProgram(command.takeFirst());
        mService.setArguments(command);
        if (AllocationCounter::available()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(ORBIS_ALLOC_COUNTER));
            environment.insert(QStringLiteral("ORBIS_ALLOC_COUNTER_FILE"), QLatin1String(AllocationCounter::kFile));
            mService.setProcessEnvironment(environment);
        }
        mService.setStandardOutputFile(QProcess::nullDevice());
        mService.setStandardErrorFile(QProcess::nullDevice());
        mService.start();
        if (!mService.waitForStarted() || !mClient.connectToService()) {
            std::fprintf(stderr, "the service did not start\n");
            return false;
        }
        const TunnelMessage opened = mClient.command(TunnelClient::OpenTun);
        mInterface = opened.parameters.value(QStringLiteral("OpenedTunnelName")).toString();
        if (!opened.isOk() || !setUpInterface(mInterface, "10.88.0.1/24")) {
            std::fprintf(stderr, "OpenTun failed\n");
            return false;
        }
        // From here the client works on the descriptor itself, in bulk.
        mFd = int(mClient.socket().socketDescriptor());
        return true;
    }

    qint64 pid() const { return mService.processId(); }

    // The kernel routes datagrams into the interface; the client reads the
    // frames as fast as they come, or slowly (bytes per pause) when asked to.
    Figures kernelToClient(quint64 count, int payloadSize, int slowReadBytes = 0, qint64 *peakRss = nullptr)
    {
        Figures figures;
        FrameCounter counter;
        std::vector<char> buffer(slowReadBytes ? size_t(slowReadBytes) : 1 << 20);
        const ProcessCounters before = ProcessCounters::of(pid());
        QElapsedTimer clock;
        qint64 lastFrameNs = 0;
        {
            Generator generator("10.88.0.1", "10.88.0.2", count, payloadSize);
            pollfd readable = {mFd, POLLIN, 0};
            while (poll(&readable, 1, kQuietMs) > 0 || !generator.done()) {
                const ssize_t length = read(mFd, buffer.data(), buffer.size());
                if (length == 0 || (length < 0 && errno != EAGAIN)) {
                    std::fprintf(stderr, "the service closed the connection\n");
                    break;
                }
                if (length < 0)
                    continue;
                if (!counter.frames)
                    clock.start();
                counter.consume(buffer.data(), length);
                lastFrameNs = clock.nsecsElapsed();
                if (peakRss) {
                    *peakRss = qMax(*peakRss, memoryKiB(pid(), "VmRSS:"));
                    QThread::msleep(10);
                }
            }
        }
        figures.service = ProcessCounters::of(pid()) - before;
        figures.cpuSeconds = figures.service.cpuSeconds;
        figures.packets = counter.frames;
        figures.wallSeconds = lastFrameNs / 1e9;
        return figures;
    }

    // The client writes NetPacket frames in bulk; the kernel counts what the
    // service wrote into the interface.
    Figures clientToKernel(quint64 count, int payloadSize)
    {
        const QByteArray frame = TunnelClient::packetFrame(
            ipPackets::udpPacket(QHostAddress("10.88.0.1"), kPort, QHostAddress("10.88.0.2"), kPort,
                                 QByteArray(payloadSize, 'p')));
        const int framesPerChunk = 4096;
        const QByteArray chunk = frame.repeated(framesPerChunk);

        Figures figures;
        const quint64 before = receivedByKernel(mInterface);
        const ProcessCounters countersBefore = ProcessCounters::of(pid());
        QElapsedTimer clock;
        clock.start();
        qint64 lastPacketNs = 0;
        qint64 lastProgressNs = 0;
        quint64 written = 0;
        qint64 offset = 0;
        pollfd io = {mFd, POLLOUT, 0};
        while (clock.nsecsElapsed() - lastProgressNs < kStalledMs * 1000000) {
            const quint64 received = receivedByKernel(mInterface) - before;
            if (received > figures.packets) {
                figures.packets = received;
                lastPacketNs = lastProgressNs = clock.nsecsElapsed();
            }
            if (written >= count) {
                if (clock.nsecsElapsed() - lastPacketNs > kQuietMs * 1000000LL)
                    break;
                QThread::msleep(10);
                continue;
            }
            if (poll(&io, 1, kQuietMs) <= 0)
                continue;
            const ssize_t length = write(mFd, chunk.constData() + offset, size_t(chunk.size() - offset));
            if (length < 0 && errno != EAGAIN) {
                std::fprintf(stderr, "the service closed the connection\n");
                break;
            }
            if (length <= 0)
                continue;
            lastProgressNs = clock.nsecsElapsed();
            offset += length;
            if (offset == chunk.size()) {
                offset = 0;
                written += framesPerChunk;
            }
        }
        figures.service = ProcessCounters::of(pid()) - countersBefore;
        figures.cpuSeconds = figures.service.cpuSeconds;
        figures.wallSeconds = lastPacketNs / 1e9;
        mSentToKernel = written;
        return figures;
    }

    quint64 sentToKernel() const { return mSentToKernel; }

    // One packet at a time: the client sends a datagram through the service
    // to an echo socket behind the interface and waits for the echo to come
    // back through the service before it sends the next. Every round trip
    // wakes the service twice, so this is the relay's latency and its cost
    // per wake-up. Packets counts round trips.
    Figures roundTrips(quint64 count, int payloadSize)
    {
        const QByteArray frame = TunnelClient::packetFrame(ipPackets::udpPacket(
            QHostAddress("10.88.0.2"), kPort + 2, QHostAddress("10.88.0.1"), kPort + 1, QByteArray(payloadSize, 'e')));
        Echo echo("10.88.0.1", kPort + 1);
        FrameCounter counter;
        std::vector<char> buffer(1 << 16);
        Figures figures;
        const ProcessCounters before = ProcessCounters::of(pid());
        QElapsedTimer clock;
        clock.start();
        for (quint64 i = 0; i < count; ++i) {
            if (write(mFd, frame.constData(), size_t(frame.size())) != frame.size()) {
                std::fprintf(stderr, "the service did not take a frame\n");
                break;
            }
            pollfd readable = {mFd, POLLIN, 0};
            const quint64 expected = counter.frames + 1;
            while (counter.frames < expected && poll(&readable, 1, kStalledMs) > 0) {
                const ssize_t length = read(mFd, buffer.data(), buffer.size());
                if (length > 0)
                    counter.consume(buffer.data(), length);
                else if (length == 0 || errno != EAGAIN)
                    break;
            }
            if (counter.frames < expected) {
                std::fprintf(stderr, "an echo did not come back\n");
                break;
            }
        }
        figures.wallSeconds = clock.nsecsElapsed() / 1e9;
        figures.service = ProcessCounters::of(pid()) - before;
        figures.cpuSeconds = figures.service.cpuSeconds;
        figures.packets = counter.frames;
        return figures;
    }

private:
    QProcess mService;
    TunnelClient mClient;
    QString mInterface;
    int mFd = -1;
    quint64 mSentToKernel = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (reexecInNamespace(argv))
        return 1;
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const quint64 count = arguments.size() > 1 ? arguments.at(1).toULongLong() : 500000;
    const int payloadSize = arguments.size() > 2 ? arguments.at(2).toInt() : 64;
    const QStringList phases = arguments.size() > 3 ? arguments.mid(3)
                                                    : QStringList{"bare", "to-client", "to-kernel", "round-trips",
                                                                  "slow-reader"};
    std::printf("Relay of %llu IPv4/UDP packets of %d bytes per phase\n", static_cast<unsigned long long>(count),
                kIpHeaderSize + kUdpHeaderSize + payloadSize);

    Figures bare;
    if (phases.contains("bare")) {
        bare = bareLoop(count, payloadSize);
        print("bare loop, TUN to TUN:", bare);
    }

    ServiceBench service;
    if (!service.start())
        return 1;
    const qint64 startRss = memoryKiB(service.pid(), "VmRSS:");
    if (phases.contains("to-client"))
        print("service, kernel to client:", service.kernelToClient(count, payloadSize), &bare);
    if (phases.contains("to-kernel")) {
        const Figures toKernel = service.clientToKernel(count, payloadSize);
        print("service, client to kernel:", toKernel, &bare);
        std::printf("%-28s %9llu of %llu frames written into the interface\n", "",
                    static_cast<unsigned long long>(toKernel.packets),
                    static_cast<unsigned long long>(service.sentToKernel()));
    }
    if (phases.contains("round-trips")) {
        const Figures echoed = service.roundTrips(qMax<quint64>(count / 20, 1), payloadSize);
        print("service, round trips:", echoed, &bare);
        std::printf("%-28s %.1f us per round trip through the service, both ways\n", "",
                    echoed.packets ? echoed.wallSeconds * 1e6 / echoed.packets : 0.0);
    }
    if (phases.contains("slow-reader")) {
        // Full-size packets as fast as the kernel sends them, to a client
        // that takes 16 KiB every 10 ms.
        qint64 slowPeakRss = 0;
        const Figures slow = service.kernelToClient(count / 4, 1400, 16 * 1024, &slowPeakRss);
        std::printf("service resident size: %lld KiB after OpenTun, %lld KiB at most while a client read slowly "
                    "(%llu packets relayed), peak of the whole run %lld KiB\n",
                    static_cast<long long>(startRss), static_cast<long long>(slowPeakRss),
                    static_cast<unsigned long long>(slow.packets),
                    static_cast<long long>(memoryKiB(service.pid(), "VmHWM:")));
    }
    return 0;
}
