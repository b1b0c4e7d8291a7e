// Decoder memory benchmark. Decodes hostile 16 MiB message bodies, each in a
// child process of its own, and prints for each the decoding time and the
// peak growth of the child's address space while decoding (VmPeak against
// the size before), next to the body size.
//
//     bench_decoder [body MiB]

#include "tunnelioblock.h"

#include <QByteArray>
#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>
#include <QVector>

#include <cstdio>
#include <functional>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using bodyWriter = std::function<void(QDataStream &, int)>;

// Returns the first number after field in this process's status file (for example "VmPeak:
// 123456 kB" gives 123456), or -1 when the file cannot be read or has no such line.
qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

void writeKey(QDataStream &s, const QString &key)
{
    s << key;
}

void invalidValues(QDataStream &s, int count)
{
    for (int i = 0; i < count; ++i)
        s << quint32(0) << qint8(1);
}

// Streams two one-byte values and then the writer's content, and pads with zeros or cuts to
// exactly size bytes.
QByteArray body(int size, const bodyWriter &write)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << qint8(0) << qint8(1);
    write(stream, size);
    // Counts were taken against the full size; a few unread bytes may end it.
    return bytes.leftJustified(size, '\0', true);
}

// depth lists, each announcing as many entries as the bytes after it could
// hold, invalid values filling the rest.
bodyWriter nestedLists(int depth)
{
    return [depth](QDataStream &s, int size) {
        writeKey(s, QStringLiteral("K"));
        for (int level = 0; level < depth; ++level) {
            // Nine bytes are this list's own header (4 + 1 + 4), and each invalid value takes 5;
            // for 16 MiB with the 8 bytes before it, the first list announces (16777216 - 8 - 9) /
            // 5 = 3355439 entries.
            const qint64 remaining = size - s.device()->pos() - 9;
            s << quint32(QMetaType::QVariantList) << qint8(0) << quint32(remaining / 5);
        }
        // Whatever bytes remain become invalid values, 5 bytes each, so the innermost list holds
        // real entries.
        invalidValues(s, int((size - s.device()->pos()) / 5));
    };
}

void runCase(const char *name, const QByteArray &bytes)
{
    // Flushed before fork so that buffered output is not printed again by the child.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        // Measured in the forked child, so each case starts from the same address space and its
        // VmPeak reflects only this decode; the printed ratio is growth in bytes per body byte.
        const qint64 before = statusKiB("VmSize:");
        QElapsedTimer timer;
        timer.start();
        QDataStream stream(bytes);
        std::unique_ptr<tunnelIOBlock> block(getIOBlockFromDataStream(stream));
        const double ms = timer.nsecsElapsed() / 1e6;
        const qint64 peak = statusKiB("VmPeak:");
        std::printf("%8.1f ms  %8.1f MiB  %5.1fx  %s (%d parameters)\n", ms, (peak - before) / 1024.0,
                    (peak - before) * 1024.0 / bytes.size(), name, block ? block->mParameters.size() : -1);
        std::fflush(stdout);
        // _exit leaves without running the copied parent's exit handlers or flushing its streams a
        // second time.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

} // namespace

int main(int argc, char **argv)
{
    const int size = (argc > 1 ? QByteArray(argv[1]).toInt() : 16) * 1024 * 1024;
    // Silences the decoder's Qt messages so that only the result table is printed.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    std::printf("body %d bytes; time, peak address-space growth while decoding, growth per body byte\n", size);
    runCase("32 nested lists announcing all bytes after them", body(size, nestedLists(32)));
    runCase("31 nested lists, the innermost full of invalid values", body(size, nestedLists(31)));
    runCase("one list of invalid values", body(size, nestedLists(1)));
    runCase("one string list of empty strings", body(size, [](QDataStream &s, int n) {
                writeKey(s, QStringLiteral("K"));
                // Each empty string is one 4-byte quint32; 20 bytes leave room for the 17 bytes of
                // header, key and list header.
                const int count = (n - 20) / 4;
                s << quint32(QMetaType::QStringList) << qint8(0) << quint32(count);
                for (int i = 0; i < count; ++i)
                    s << quint32(0);
            }));
    runCase("one map of empty keys and invalid values", body(size, [](QDataStream &s, int n) {
                writeKey(s, QStringLiteral("K"));
                // Each entry is 9 bytes: a 4-byte key, then a 5-byte invalid value.
                const int count = (n - 20) / 9;
                s << quint32(QMetaType::QVariantMap) << qint8(0) << quint32(count);
                for (int i = 0; i < count; ++i)
                    s << quint32(0) << quint32(0) << qint8(1);
            }));
    runCase("parameters with distinct keys", body(size, [](QDataStream &s, int n) {
                // May run a few bytes past n; body() then cuts the last parameter short.
                for (int i = 0; s.device()->pos() < n; ++i) {
                    writeKey(s, QString::number(i, 36));
                    s << quint32(0) << qint8(1);
                }
            }));
    runCase("one byte array", body(size, [](QDataStream &s, int n) {
                writeKey(s, QStringLiteral("PacketBody"));
                // Forty bytes leave room for the 2-byte header, the 24-byte key, the type and flag
                // and the array's length.
                const QByteArray payload(n - 40, 'p');
                s << quint32(QMetaType::QByteArray) << qint8(0) << payload;
            }));
    return 0;
}
