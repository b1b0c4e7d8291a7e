// ConfigureTun planning benchmark. Reads and plans the largest requests the
// service accepts (8192 resources and 8192 exclusions, in the shapes of
// tests/support/planningcases.h, plus random ones), also on a device that
// holds 8192 pending exclusions already, and prints the time of each case
// (best of several runs, normal build) and the worst case found. The time is
// the thread's CPU time, so that other work on a shared machine does not count;
// the wall time is printed next to it. The exit status is 1 when the worst
// case takes more than 50 ms.
//
//     bench_planning [runs per case] [random requests]
//
// Nothing is applied and no tool runs; the device opens no interface.

#include "../tests/support/planningcases.h"
#include "../tests/support/tundevicetestpeer.h"
#include "logging.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <memory>

namespace {


// 8192 exclusions that no resource of the cases covers stay pending from an
// earlier request, as they would on a device a client has been feeding.
void fillPending(const tunDeviceTestPeer &peer)
{
    for (const QString &text : planningCases::addresses(0xCB000000u, planningCases::kListLimit))
        peer.excludeAddresses().insert(QHostAddress(text));
}

planningCases::planningCase randomLargeCase(quint32 seed)
{
    QRandomGenerator random(seed);
    planningCases::planningCase request{QStringLiteral("random %1").arg(seed), {}, {}};
    for (int i = 0; i < planningCases::kListLimit; ++i) {
        const quint32 network = 0x0A000000u + random.bounded(1u << 20) * (1u << random.bounded(5));
        request.resources << planningCases::network(network, 8 + int(random.bounded(25)));
    }
    return request;
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

struct timing
{
    double cpuMs = -1;
    double wallMs = -1;
};

// The fastest of runs (by CPU time), each on a fresh device.
timing timeCase(const planningCases::planningCase &request, bool pendingBefore, int runs)
{
    const QVariantMap parameters = planningCases::parameters(request);
    timing best;
    for (int run = 0; run < runs; ++run) {
        std::unique_ptr<tunDevice> device(new tunDevice(QString::fromLatin1(planningCases::kDevice), nullptr));
        const tunDeviceTestPeer peer(*device);
        peer.useRouteTable(planningCases::kSnapshot);
        if (pendingBefore)
            fillPending(peer);
        tunConfigRequest planned;
        QString failure;
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = threadCpuMs();
        const bool accepted = peer.readRequest(parameters, planned, failure);
        const timing elapsed{threadCpuMs() - cpuStart, timer.nsecsElapsed() / 1e6};
        if (!accepted) {
            std::fprintf(stderr, "%s: refused: %s\n", qPrintable(request.name), qPrintable(failure));
            return {};
        }
        if (best.cpuMs < 0 || elapsed.cpuMs < best.cpuMs)
            best = elapsed;
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int runs = argc > 1 ? QByteArray(argv[1]).toInt() : 5;
    const int randomCases = argc > 2 ? QByteArray(argv[2]).toInt() : 20;
    // The service's default levels (info to the file, nothing to standard
    // output here), with the log in a directory of its own.
    QTemporaryDir logDirectory;
    Logger::globalInstance()->open(QtInfoMsg, QtFatalMsg, logDirectory.path(), QStringLiteral("bench.log"), false,
                                   true);

    QVector<QPair<planningCases::planningCase, bool>> cases;
    for (const planningCases::planningCase &large : planningCases::largeCases())
        cases << qMakePair(large, false);
    // Pending exclusions fill the bound, so these requests carry none.
    for (planningCases::planningCase large : planningCases::largeCases()) {
        large.name += QStringLiteral(", 8192 pending");
        large.exclusions.clear();
        cases << qMakePair(large, true);
    }
    for (int seed = 1; seed <= randomCases; ++seed)
        cases << qMakePair(randomLargeCase(quint32(seed)), true);

    QString worstName;
    timing worst{0, 0};
    std::printf("  CPU ms   wall ms  case\n");
    for (const auto &entry : cases) {
        const timing measured = timeCase(entry.first, entry.second, runs);
        std::printf("%8.2f  %8.2f  %s\n", measured.cpuMs, measured.wallMs, qPrintable(entry.first.name));
        std::fflush(stdout);
        if (measured.cpuMs < 0)
            return 2;
        if (measured.cpuMs > worst.cpuMs) {
            worst = measured;
            worstName = entry.first.name;
        }
    }
    std::printf("worst: %.2f ms CPU (%.2f ms wall): %s\n", worst.cpuMs, worst.wallMs, qPrintable(worstName));
    return worst.cpuMs <= 50 ? 0 : 1;
}
