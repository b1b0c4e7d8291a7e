#ifndef FORKEDCLIENTS_H
#define FORKEDCLIENTS_H

// Clients of the service's socket in a child process with other credentials
// than the test's: the child sets its groups, gid and uid (in that order, as
// a login does), opens up to `count` connections and holds them until the
// object goes. On its first connection it sends one command frame and reads
// the answer, so a test sees whether that user is served. The child makes
// only system calls, so it is safe to fork from a Qt test.
//
//     forkedClients clients;
//     QVERIFY(clients.start({65534, 65534, {100}}, 1, TunnelClient::commandFrame(TunnelClient::OpenTun, {}, 1)));
//     QVERIFY(clients.waitReady());                 // runs the event loop meanwhile
//     TunnelMessage answer;
//     QVERIFY(clients.answer(answer) && answer.isOk());
//
// With a descriptor limit the child stops at the first failing socket() or
// connect(), and holds what it has: an unprivileged user doing its worst.

#include "tunnelclient.h"

#include <QByteArray>
#include <QString>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

class forkedClients
{
public:
    struct identity
    {
        uid_t uid = 65534;
        gid_t gid = 65534;
        std::vector<gid_t> groups;
    };

    static constexpr int kAnswerWaitMs = 20000;

    forkedClients() = default;
    forkedClients(const forkedClients &) = delete;
    forkedClients &operator=(const forkedClients &) = delete;
    ~forkedClients() { finish(); }

    // Forks the child; descriptorLimit 0 keeps the inherited limit.
    bool start(const identity &who, int count, const QByteArray &commandFrame = {}, rlim_t descriptorLimit = 0,
               const char *path = TunnelClient::kServiceName)
    {
        int report[2];
        int hold[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(hold, O_CLOEXEC) != 0) {
            ::close(report[0]);
            ::close(report[1]);
            return false;
        }
        mPid = ::fork();
        if (mPid == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            runChild(who, count, commandFrame, descriptorLimit, path, report[1], hold[0]);
        }
        ::close(report[1]);
        ::close(hold[0]);
        mReport = report[0];
        mHold = hold[1];
        ::fcntl(mReport, F_SETFL, O_NONBLOCK);
        return mPid > 0;
    }

    pid_t pid() const { return mPid; }

    // Waits (running the event loop, so a service in this process can
    // answer) until the child has made its connections and read its answer.
    bool waitReady(int timeoutMs = 60000)
    {
        const bool ready = QTest::qWaitFor(
            [&] {
                char buffer[4096];
                ssize_t got;
                while ((got = ::read(mReport, buffer, sizeof(buffer))) > 0)
                    mReportBytes.append(buffer, int(got));
                return got == 0;
            },
            timeoutMs);
        return ready && mReportBytes.size() >= int(sizeof(int));
    }

    // Connections the child's connect() calls got (the service may have
    // closed some of them since).
    int connected() const
    {
        int count = 0;
        if (mReportBytes.size() >= int(sizeof(count)))
            std::memcpy(&count, mReportBytes.constData(), sizeof(count));
        return count;
    }

    // The answer to the command frame, if the service sent one.
    bool answer(TunnelMessage &message) const
    {
        const QByteArray frame = mReportBytes.mid(int(sizeof(int)));
        if (frame.size() < 8)
            return false;
        return TunnelClient::decodeBody(frame.mid(8), message);
    }

    // Ends the child, which closes every connection it holds.
    void finish()
    {
        if (mPid <= 0)
            return;
        ::close(mHold);
        ::close(mReport);
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mPid = -1;
    }

private:
    [[noreturn]] static void runChild(const identity &who, int count, const QByteArray &commandFrame,
                                      rlim_t descriptorLimit, const char *path, int report, int hold)
    {
        closeInheritedDescriptors(report, hold);
        if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setgid(who.gid) != 0)
            ::_exit(2);
        if (descriptorLimit > 0) {
            const rlimit limit = {descriptorLimit, descriptorLimit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(2);
        }
        if (::setuid(who.uid) != 0)
            ::_exit(2);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
        int connected = 0;
        int first = -1;
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0)
                break;
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
                ::close(fd);
                break;
            }
            if (first < 0)
                first = fd;
            ++connected;
        }
        if (writeAll(report, &connected, sizeof(connected)) && first >= 0 && !commandFrame.isEmpty()
            && writeAll(first, commandFrame.constData(), size_t(commandFrame.size())))
            relayAnswer(first, report);
        ::close(report);
        char byte;
        while (::read(hold, &byte, 1) > 0) {
        }
        ::_exit(0);
    }

    // The child holds no copy of the test's sockets and pipes (a copy of an
    // earlier child's pipe would keep that child from ever seeing its end).
    static void closeInheritedDescriptors(int report, int hold)
    {
        const unsigned low = unsigned(std::min(report, hold));
        const unsigned high = unsigned(std::max(report, hold));
        ::close_range(3, low - 1, 0);
        ::close_range(low + 1, high - 1, 0);
        ::close_range(high + 1, ~0U, 0);
    }

    // Copies one frame from the connection to the report pipe; stops at the
    // end of the connection or after kAnswerWaitMs.
    static void relayAnswer(int connection, int report)
    {
        char buffer[65536];
        size_t have = 0;
        unsigned long long want = 8;
        while (have < want && have < sizeof(buffer)) {
            pollfd ready = {connection, POLLIN, 0};
            if (::poll(&ready, 1, kAnswerWaitMs) <= 0)
                return;
            const ssize_t got = ::read(connection, buffer + have, sizeof(buffer) - have);
            if (got <= 0)
                return;
            have += size_t(got);
            if (have >= 8 && want == 8) {
                unsigned long long length = 0;
                for (int i = 7; i >= 0; --i)
                    length = (length << 8) | static_cast<unsigned char>(buffer[i]);
                want = 8 + length;
            }
        }
        if (have >= want)
            writeAll(report, buffer, want);
    }

    static bool writeAll(int fd, const void *data, size_t size)
    {
        return ::write(fd, data, size) == ssize_t(size);
    }

    pid_t mPid = -1;
    int mReport = -1;
    int mHold = -1;
    QByteArray mReportBytes;
};

#endif
