// Tool discovery: where ip, nmcli and resolvconf are looked for, the checks
// NetworkManager must pass, the stale tunnel clean-up and the map of active
// connections. Most cases run in a root directory in which the test decides
// what the three tools are; two run against the real NetworkManager.

#include "kernelnet.h"
#include "logrecorder.h"
#include "realtools.h"
#include "serviceprocess.h"
#include "tundevicetestpeer.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// create() deletes these three names from /usr/sbin and /usr/bin inside the root, so a test finds
// only the copies it places itself.
const QStringList kToolNames = {QStringLiteral("ip"), QStringLiteral("nmcli"), QStringLiteral("resolvconf")};

// The directory on the stand-in root's search path.
const QString kSearchPathDirectory = QStringLiteral("/opt/tools");

// Records its arguments as "[a][b]..." lines in /record/nmcli and answers from
// /answers/<query> (standard output) and /answers/<query>.exit (exit code).
const QByteArray kNmcliStandIn = R"sh(#!/usr/bin/sh
for argument in "$@"; do printf '[%s]' "$argument"; done >>/record/nmcli
echo >>/record/nmcli
case "$1" in
    networking) query=networking ;;
    -v) query=version ;;
    -t) query=active ;;
    connection) query=delete ;;
    *) exit 99 ;;
esac
[ ! -f "/answers/$query" ] || /usr/bin/cat "/answers/$query"
exit "$(/usr/bin/cat "/answers/$query.exit" 2>/dev/null || echo 0)"
)sh";

// How the recording nmcli script logs the active-connections query: each argument wrapped in
// brackets. Its first argument "-t" makes the script answer from /answers/active.
const QString kActiveQuery = QStringLiteral("[-t][-f][NAME,DEVICE][con][show][--active]");

// A root directory in which the test decides what ip, nmcli and resolvconf
// are: an overlay of the machine's root, in the private /run, with every copy
// of the three tools removed and with /sbin and /bin as directories of their
// own (on a merged-/usr system they are links to /usr/sbin and /usr/bin).
// The test process enters it with chroot around the discovery run.
class toolRoot
{
public:
    // Unmounts and deletes the root even when create() stopped partway, because mMounted is set as
    // soon as the overlay mount succeeds.
    ~toolRoot() { destroy(); }

    // Each step depends on the one before it, and the first failure returns false. Results of the
    // directory creations before the mount are not checked; if they fail, the overlay mount fails
    // instead. Removals are done through the overlay, so they land in the upper layer and the
    // machine's own files are untouched.
    bool create()
    {
        QDir().mkpath(mBase + "/upper");
        QDir().mkpath(mBase + "/work");
        QDir().mkpath(root());
        // For example "lowerdir=/,upperdir=/run/tool-root/upper,workdir=/run/tool-root/work": the
        // real root is only read, and every change goes to upper.
        const QByteArray options = "lowerdir=/,upperdir=" + mBase.toLocal8Bit() + "/upper,workdir="
                                   + mBase.toLocal8Bit() + "/work";
        if (::mount("overlay", qPrintable(root()), "overlay", 0, options.constData()) != 0)
            return false;
        // Set before the bind mounts, so destroy() still unmounts if one of them fails.
        mMounted = true;
        // Gives the programs run inside the root the real /proc and /dev trees; MS_REC also
        // carries the mounts beneath them.
        for (const char *shared : {"/proc", "/dev"})
            if (::mount(shared, qPrintable(root() + shared), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                return false;
        // A missing file makes remove() fail, which is fine: the tool just was not installed in
        // that directory.
        for (const QString &directory : {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")})
            for (const QString &tool : kToolNames)
                QFile::remove(root() + directory + '/' + tool);
        // The link is removed, not its target, and a real empty directory is made in its place. A
        // tool placed in /sbin is then separate from /usr/sbin. This needs /sbin and /bin to be
        // removable entries, such as the links of a merged-/usr system.
        for (const QString &link : {QStringLiteral("/sbin"), QStringLiteral("/bin")})
            if (!QFile::remove(root() + link) || !QDir().mkpath(root() + link))
                return false;
        // kSearchPathDirectory is the only PATH entry during discover(). /record holds nmcli's
        // call log, and /answers holds its replies.
        return QDir().mkpath(root() + kSearchPathDirectory) && QDir().mkpath(root() + "/record")
               && QDir().mkpath(root() + "/answers");
    }

    QString root() const { return mBase + QStringLiteral("/root"); }

    // Writes an executable (or, when asked, a non-executable) tool into a
    // directory of the root; returns its path as seen inside.
    QString place(const QString &directory, const QString &tool, const QByteArray &body,
                  bool executable = true)
    {
        // The path as seen after chroot. For example, place("/sbin", "ip", ...) writes
        // <base>/root/sbin/ip and returns "/sbin/ip", which is the value discovery should report.
        const QString path = directory + '/' + tool;
        writeFile(path, body);
        // Without ExeOwner the file exists but is not executable; the "ip not executable" row
        // expects discovery to skip it.
        QFile::setPermissions(root() + path, executable ? QFileDevice::ReadOwner | QFileDevice::ExeOwner
                                                        : QFileDevice::ReadOwner);
        return path;
    }

    void placeNmcli(const QString &directory) { place(directory, QStringLiteral("nmcli"), kNmcliStandIn); }

    // For example, answer("active", "Wired connection 1:eth0\n", 10) makes the -t query print that
    // line and exit 10. Without a .exit file the script exits 0, and without an answer file it
    // prints nothing.
    void answer(const QString &query, const QString &output, int exitCode = 0)
    {
        writeFile("/answers/" + query, output.toUtf8());
        // The exit code is stored as decimal text, which the script reads back with cat.
        writeFile("/answers/" + query + ".exit", QByteArray::number(exitCode));
    }

    // One "[arg][arg]..." entry per call, oldest first. The list is empty when nmcli never ran,
    // because the record file is then never created.
    QStringList nmcliCalls() const
    {
        QFile file(root() + QStringLiteral("/record/nmcli"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // Runs discovery inside the root with kSearchPathDirectory as the only
    // directory on the search path.
    bool discover()
    {
        // The real PATH and an open descriptor on the real root are kept before chroot. Afterwards
        // the old root can only be reached through that descriptor, via fchdir followed by
        // chroot("."). O_CLOEXEC keeps the descriptor out of the tools that discovery starts.
        const QByteArray path = qgetenv("PATH");
        const int oldRoot = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (oldRoot < 0)
            return false;
        const QString workingDirectory = QDir::currentPath();
        // chdir("/") moves the working directory inside the new root, so relative paths cannot
        // reach outside it.
        bool entered = ::chroot(qPrintable(root())) == 0 && ::chdir("/") == 0;
        if (entered) {
            // With PATH narrowed to /opt/tools, the search-path step sees only what the test
            // placed there. PATH is restored right away so the rest of the process is unaffected.
            qputenv("PATH", kSearchPathDirectory.toLocal8Bit());
            tunDevice::initEnvironment(nullptr);
            qputenv("PATH", path);
        }
        // Leaving runs even when entering failed. Re-rooting at the old root is then harmless, and
        // the saved working directory is restored in either case.
        const bool left = ::fchdir(oldRoot) == 0 && ::chroot(".") == 0
                          && QDir::setCurrent(workingDirectory);
        ::close(oldRoot);
        return entered && left;
    }

private:
    // The path is relative to the root. If the file cannot be opened, nothing is written and
    // nothing is reported.
    void writeFile(const QString &path, const QByteArray &content)
    {
        QFile file(root() + path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(content);
    }

    // The lazy detach lets the unmount go ahead while something still holds the mount. The
    // directory tree is removed after it.
    void destroy()
    {
        if (mMounted)
            ::umount2(qPrintable(root()), MNT_DETACH);
        mMounted = false;
        QDir(mBase).removeRecursively();
    }

    // One fixed location: each test builds and destroys its own root in turn.
    const QString mBase = QStringLiteral("/run/tool-root");
    bool mMounted = false;
};

// Clears the four process-wide tables that discovery fills, so every test starts with no tool
// known and an empty connection map.
void resetDiscovery()
{
    tunDeviceTestPeer::ipPath().clear();
    tunDeviceTestPeer::nmcliPath().clear();
    tunDeviceTestPeer::resolvconfPath().clear();
    tunDeviceTestPeer::connections().clear();
}

// Keeps the debug lines ending in " support enabled" in the order they were logged. A full
// discovery yields ipRoute2, NetworkManager and ResolvConf.
QStringList supportLines(const logRecorder &log)
{
    QStringList lines;
    for (const QString &text : log.messages(QtDebugMsg))
        if (text.endsWith(QLatin1String(" support enabled")))
            lines << text;
    return lines;
}

// Entries come out in QMap key order, not nmcli output order. For example "eth0 -> Wired
// connection 1" comes before "tun1 -> ...".
QStringList mapEntries()
{
    QStringList entries;
    const auto &map = tunDeviceTestPeer::connections();
    for (auto entry = map.cbegin(); entry != map.cend(); ++entry)
        entries << entry.key() + QStringLiteral(" -> ") + entry.value();
    return entries;
}

} // namespace

class tst_environment : public QObject
{
    Q_OBJECT

private:
    void prepareRoot();
    void expectSupportLines(const QStringList &lines);
    void startNetworkManagerWithConnections(const QList<QStringList> &connections);

    // Made by prepareRoot() in each test that needs it and deleted in cleanup().
    toolRoot *mRoot = nullptr;
    // Descriptors that keep the TUN interfaces open for the NetworkManager connections; cleanup()
    // closes them.
    QList<int> mTunInterfaces;
    // Lets cleanup() stop NetworkManager even when the test failed after starting it.
    bool mNetworkManagerStarted = false;

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void toolLookup_data();
    void toolLookup();
    void networkManagerChecks_data();
    void networkManagerChecks();
    void activeConnections_data();
    void activeConnections();
    void withoutNmcliNoNmcliRuns();
    void realNetworkManagerStaleConnectionAndMap();
    void realNmcliWithoutNetworkManager();
    void serviceRemovesStaleConnectionAtStart();
};

// Discovery deletes NetworkManager connections and the fixture mounts and
// chroots: only ever inside the test's own namespaces.
void tst_environment::initTestCase()
{
    // A failure here skips every test of the class.
    QVERIFY2(qgetenv("ORBIS_IN_NAMESPACE") == "1", "run me through tests/support/in-namespace.sh");
}

void tst_environment::init()
{
    resetDiscovery();
}

void tst_environment::cleanup()
{
    // Deleting the root unmounts the overlay and removes its files before the next test builds a
    // new one.
    delete mRoot;
    mRoot = nullptr;
    for (int fd : mTunInterfaces)
        ::close(fd);
    mTunInterfaces.clear();
    if (mNetworkManagerStarted) {
        QString error;
        QVERIFY2(realTools::stopNetworkManager(error), qPrintable(error));
        mNetworkManagerStarted = false;
    }
    resetDiscovery();
}

void tst_environment::prepareRoot()
{
    // QVERIFY2 returns only from this helper, so every caller checks QTest::currentTestFailed()
    // right after calling it.
    mRoot = new toolRoot;
    QVERIFY2(mRoot->create(), "cannot lay out the stand-in root (overlay, bind mounts)");
}

void tst_environment::expectSupportLines(const QStringList &lines)
{
    // QTest fails the test if an ignored message never arrives. Each expected support line
    // therefore also becomes a check.
    for (const QString &line : lines)
        QTest::ignoreMessage(QtDebugMsg, qPrintable(line));
}

// The rows fix the lookup order: search path, /usr/sbin, /usr/bin, /sbin, /bin. Each two-directory
// row places the tool in both and expects the earlier one. An empty expected path means the tool
// is not found.
void tst_environment::toolLookup_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("directories");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<QString>("expected");

    QTest::newRow("ip only in /sbin, not on the search path") << "ip" << QStringList{"/sbin"} << true << "/sbin/ip";
    QTest::newRow("search path before the tool directories")
        << "ip" << QStringList{"/usr/sbin", kSearchPathDirectory} << true << kSearchPathDirectory + "/ip";
    QTest::newRow("/usr/sbin before /usr/bin") << "ip" << QStringList{"/usr/bin", "/usr/sbin"} << true
                                               << "/usr/sbin/ip";
    QTest::newRow("/usr/bin before /sbin") << "ip" << QStringList{"/sbin", "/usr/bin"} << true << "/usr/bin/ip";
    QTest::newRow("/sbin before /bin") << "ip" << QStringList{"/bin", "/sbin"} << true << "/sbin/ip";
    QTest::newRow("ip only in /bin") << "ip" << QStringList{"/bin"} << true << "/bin/ip";
    QTest::newRow("ip not executable") << "ip" << QStringList{"/usr/sbin"} << false << "";
    QTest::newRow("ip absent") << "ip" << QStringList{} << true << "";
    QTest::newRow("resolvconf only in /sbin") << "resolvconf" << QStringList{"/sbin"} << true
                                              << "/sbin/resolvconf";
    QTest::newRow("resolvconf on the search path")
        << "resolvconf" << QStringList{"/sbin", kSearchPathDirectory} << true << kSearchPathDirectory + "/resolvconf";
    QTest::newRow("resolvconf absent") << "resolvconf" << QStringList{} << true << "";
}

void tst_environment::toolLookup()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, directories);
    QFETCH(bool, executable);
    QFETCH(QString, expected);
    prepareRoot();
    if (QTest::currentTestFailed())
        return;
    // The same script goes into every listed directory, so only the directory decides which copy
    // wins.
    for (const QString &directory : directories)
        mRoot->place(directory, tool, "#!/usr/bin/sh\nexit 0\n", executable);
    const QString supportLine = tool == "ip" ? QStringLiteral("ipRoute2 support enabled")
                                             : QStringLiteral("ResolvConf support enabled");
    logRecorder log;

    // A tool that is not found logs no support line.
    if (!expected.isEmpty())
        expectSupportLines({supportLine});
    QVERIFY(mRoot->discover());

    QCOMPARE(tool == "ip" ? tunDeviceTestPeer::ipPath() : tunDeviceTestPeer::resolvconfPath(), expected);
    QCOMPARE(supportLines(log), expected.isEmpty() ? QStringList() : QStringList{supportLine});
    // No nmcli is placed in any row, and create() removed the installed ones, so its path must
    // stay empty.
    QVERIFY(tunDeviceTestPeer::nmcliPath().isEmpty());
}

// queriesRun counts how many of the networking, -v and active queries ran, in that order, which
// shows that the checks stop at the first failure. "networking disabled" stops after 1 and a
// refused version after 2. The last row runs all three, but the listing exits 10, so nmcli is not
// used.
void tst_environment::networkManagerChecks_data()
{
    QTest::addColumn<QString>("networking");
    QTest::addColumn<int>("networkingExit");
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("versionExit");
    QTest::addColumn<int>("activeExit");
    QTest::addColumn<int>("queriesRun");
    QTest::addColumn<bool>("used");

    const QString enabled = QStringLiteral("enabled\n");
    const QString current = QStringLiteral("nmcli tool, version 1.42.4\n");
    QTest::newRow("usable") << enabled << 0 << current << 0 << 0 << 3 << true;
    QTest::newRow("networking disabled") << "disabled\n" << 0 << current << 0 << 0 << 1 << false;
    QTest::newRow("networking check fails") << enabled << 8 << current << 0 << 0 << 1 << false;
    QTest::newRow("networking check is case-sensitive") << "Enabled\n" << 0 << current << 0 << 0 << 1 << false;
    QTest::newRow("version 1.0.12 refused") << enabled << 0 << "nmcli tool, version 1.0.12\n" << 0 << 0 << 2 << false;
    QTest::newRow("version 0.9.10 refused") << enabled << 0 << "nmcli tool, version 0.9.10\n" << 0 << 0 << 2 << false;
    QTest::newRow("version 1.1.0 accepted") << enabled << 0 << "nmcli tool, version 1.1.0\n" << 0 << 0 << 3 << true;
    QTest::newRow("version 1.22.10 accepted") << enabled << 0 << "nmcli tool, version 1.22.10\n" << 0 << 0 << 3
                                              << true;
    QTest::newRow("version 2.0.0 accepted") << enabled << 0 << "nmcli tool, version 2.0.0\n" << 0 << 0 << 3 << true;
    QTest::newRow("version without three numbers") << enabled << 0 << "nmcli tool, version 1.42\n" << 0 << 0 << 2
                                                    << false;
    QTest::newRow("version garbage") << enabled << 0 << "nmcli tool, version unknown\n" << 0 << 0 << 2 << false;
    QTest::newRow("version check fails") << enabled << 0 << current << 1 << 0 << 2 << false;
    QTest::newRow("active connections cannot be listed") << enabled << 0 << current << 0 << 10 << 3 << false;
}

void tst_environment::networkManagerChecks()
{
    QFETCH(QString, networking);
    QFETCH(int, networkingExit);
    QFETCH(QString, version);
    QFETCH(int, versionExit);
    QFETCH(int, activeExit);
    QFETCH(int, queriesRun);
    QFETCH(bool, used);
    prepareRoot();
    if (QTest::currentTestFailed())
        return;
    // ip and resolvconf are always present, so only the NetworkManager support line differs
    // between rows.
    mRoot->place("/usr/sbin", "ip", "#!/usr/bin/sh\nexit 0\n");
    mRoot->place("/sbin", "resolvconf", "#!/usr/bin/sh\nexit 0\n");
    mRoot->placeNmcli("/usr/bin");
    mRoot->answer("networking", networking, networkingExit);
    mRoot->answer("version", version, versionExit);
    mRoot->answer("active", "Wired connection 1:eth0\n", activeExit);
    logRecorder log;

    const QStringList expectedLines = used ? QStringList{"ipRoute2 support enabled", "NetworkManager support enabled",
                                                         "ResolvConf support enabled"}
                                           : QStringList{"ipRoute2 support enabled", "ResolvConf support enabled"};
    expectSupportLines(expectedLines);
    QVERIFY(mRoot->discover());

    // For example, queriesRun 2 expects exactly "[networking]" and "[-v]".
    QCOMPARE(mRoot->nmcliCalls(), (QStringList{"[networking]", "[-v]", kActiveQuery}.mid(0, queriesRun)));
    QCOMPARE(tunDeviceTestPeer::nmcliPath(), used ? QStringLiteral("/usr/bin/nmcli") : QString());
    // The map is filled only when nmcli ends up used.
    QCOMPARE(mapEntries(), used ? QStringList{"eth0 -> Wired connection 1"} : QStringList());
    QCOMPARE(supportLines(log), expectedLines);
    QCOMPARE(tunDeviceTestPeer::ipPath(), QStringLiteral("/usr/sbin/ip"));
    QCOMPARE(tunDeviceTestPeer::resolvconfPath(), QStringLiteral("/sbin/resolvconf"));
}

// "active" is nmcli's terse NAME:DEVICE output, one connection per line. "deleted" lists the names
// expected in "connection del" calls, in output order, and "warnings" is the exact list of
// warnings.
void tst_environment::activeConnections_data()
{
    QTest::addColumn<QString>("active");
    QTest::addColumn<int>("deleteExit");
    QTest::addColumn<QStringList>("map");
    QTest::addColumn<QStringList>("deleted");
    QTest::addColumn<QStringList>("warnings");

    const QString stale = QStringLiteral("Found stale Orbis vpn connection (%1), removing it");
    const QString undeleted = QStringLiteral("Unable to delete stale Orbis vpn connection (%1)");
    QTest::newRow("stale tunnel deleted, wired connection mapped")
        << "Orbis VPN Tunnel (tun0):tun0\nWired connection 1:eth0\n" << 0 << QStringList{"eth0 -> Wired connection 1"}
        << QStringList{"Orbis VPN Tunnel (tun0)"} << QStringList{stale.arg("Orbis VPN Tunnel (tun0)")};
    QTest::newRow("failed deletion is only a warning")
        << "Orbis VPN Tunnel (tun0):tun0\nWired connection 1:eth0\n" << 1 << QStringList{"eth0 -> Wired connection 1"}
        << QStringList{"Orbis VPN Tunnel (tun0)"}
        << QStringList{stale.arg("Orbis VPN Tunnel (tun0)"), undeleted.arg("Orbis VPN Tunnel (tun0)")};
    QTest::newRow("two stale tunnels")
        << "Orbis VPN Tunnel (tun0):tun0\nOrbis VPN Tunnel (tun1):tun1\n" << 0 << QStringList{}
        << QStringList{"Orbis VPN Tunnel (tun0)", "Orbis VPN Tunnel (tun1)"}
        << QStringList{stale.arg("Orbis VPN Tunnel (tun0)"), stale.arg("Orbis VPN Tunnel (tun1)")};
    QTest::newRow("stale pattern anywhere in the name")
        << "Old Orbis VPN Tunnel (tun7) copy:tun7\n" << 0 << QStringList{}
        << QStringList{"Old Orbis VPN Tunnel (tun7) copy"} << QStringList{stale.arg("Old Orbis VPN Tunnel (tun7) copy")};
    // "()" does not match the stale pattern, so the connection is mapped like any other.
    QTest::newRow("stale pattern needs a character in the parentheses")
        << "Orbis VPN Tunnel ():tun1\n" << 0 << QStringList{"tun1 -> Orbis VPN Tunnel ()"} << QStringList{}
        << QStringList{};
    QTest::newRow("stale pattern is case-sensitive")
        << "orbis vpn tunnel (tun0):tun0\n" << 0 << QStringList{"tun0 -> orbis vpn tunnel (tun0)"} << QStringList{}
        << QStringList{};
    // The C++ text "Work\\:VPN" is the escaped colon as nmcli prints it. That line and
    // "lab:net:eth1", which has two colons, are both skipped.
    QTest::newRow("names with a colon are ignored")
        << "Work\\:VPN:tun3\nlab:net:eth1\nWired connection 1:eth0\n" << 0
        << QStringList{"eth0 -> Wired connection 1"} << QStringList{} << QStringList{};
    // The colon check comes before the stale check, so this name is neither deleted nor mapped.
    QTest::newRow("a stale name with a colon is neither deleted nor mapped")
        << "Orbis VPN Tunnel (a:b):tun2\n" << 0 << QStringList{} << QStringList{} << QStringList{};
    QTest::newRow("trailing colon maps the empty interface name")
        << "Bridge profile:\n" << 0 << QStringList{" -> Bridge profile"} << QStringList{} << QStringList{};
    // The last line has no trailing newline and is still read.
    QTest::newRow("later line replaces an earlier one for the interface")
        << "First:eth0\nSecond:eth0\nThird:eth1" << 0 << QStringList{"eth0 -> Second", "eth1 -> Third"}
        << QStringList{} << QStringList{};
    QTest::newRow("no active connections") << "" << 0 << QStringList{} << QStringList{} << QStringList{};
}

void tst_environment::activeConnections()
{
    QFETCH(QString, active);
    QFETCH(int, deleteExit);
    QFETCH(QStringList, map);
    QFETCH(QStringList, deleted);
    QFETCH(QStringList, warnings);
    prepareRoot();
    if (QTest::currentTestFailed())
        return;
    // Only nmcli is placed, so NetworkManager's line is the only support line expected.
    mRoot->placeNmcli("/usr/bin");
    mRoot->answer("networking", "enabled\n");
    mRoot->answer("version", "nmcli tool, version 1.42.4\n");
    mRoot->answer("active", active);
    // Every "connection del" call prints nothing and exits with deleteExit.
    mRoot->answer("delete", QString(), deleteExit);
    logRecorder log;

    for (const QString &warning : warnings)
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    expectSupportLines({"NetworkManager support enabled"});
    QVERIFY(mRoot->discover());

    QStringList expectedCalls{"[networking]", "[-v]", kActiveQuery};
    // The three checks come first, then one delete per stale name, in the order of the listing.
    for (const QString &name : deleted)
        expectedCalls << "[connection][del][" + name + "]";
    QCOMPARE(mRoot->nmcliCalls(), expectedCalls);
    QCOMPARE(mapEntries(), map);
    // An exact match, so any extra warning fails the row.
    QCOMPARE(log.messages(QtWarningMsg), warnings);
    // Failed deletions do not make NetworkManager unusable.
    QCOMPARE(tunDeviceTestPeer::nmcliPath(), QStringLiteral("/usr/bin/nmcli"));
}

// No nmcli exists anywhere in the root, so discovery must start no command at all and log nothing
// critical.
void tst_environment::withoutNmcliNoNmcliRuns()
{
    prepareRoot();
    if (QTest::currentTestFailed())
        return;
    mRoot->place("/usr/sbin", "ip", "#!/usr/bin/sh\nexit 0\n");
    mRoot->place("/sbin", "resolvconf", "#!/usr/bin/sh\nexit 0\n");
    logRecorder log;

    expectSupportLines({"ipRoute2 support enabled", "ResolvConf support enabled"});
    QVERIFY(mRoot->discover());

    QVERIFY(log.messagesStartingWith(QStringLiteral("Starting command:")).isEmpty());
    QVERIFY(log.messages(QtCriticalMsg).isEmpty());
    QVERIFY(tunDeviceTestPeer::nmcliPath().isEmpty());
    QVERIFY(tunDeviceTestPeer::connections().isEmpty());
    QCOMPARE(supportLines(log), (QStringList{"ipRoute2 support enabled", "ResolvConf support enabled"}));
}

// Starts the real NetworkManager and activates one connection per entry
// (name, TUN interface held by this test, address).
void tst_environment::startNetworkManagerWithConnections(const QList<QStringList> &connections)
{
    // Each entry opens a TUN interface, held by its descriptor, and adds an unsaved tun connection
    // on it with a static IPv4 address. The connection is then brought up so it shows as active.
    QString error;
    QVERIFY2(realTools::startNetworkManager(error), qPrintable(error));
    mNetworkManagerStarted = true;
    for (const QStringList &connection : connections) {
        const int fd = kernelNet::openTunInterface(connection[1]);
        // A QVERIFY failure returns from this helper only; callers check currentTestFailed().
        QVERIFY2(fd >= 0, qPrintable("cannot open TUN interface " + connection[1]));
        mTunInterfaces << fd;
        QVERIFY(realTools::runProgram("nmcli", {"connection", "add", "save", "no", "type", "tun", "ifname",
                                                connection[1], "con-name", connection[0], "mode", "tun", "pi", "no",
                                                "ip4", connection[2]}));
        QVERIFY(realTools::runProgram("nmcli", {"connection", "up", connection[0]}));
    }
}

// An earlier run left its tunnel connection active; discovery removes it and
// maps the other active connection, all with the real NetworkManager.
void tst_environment::realNetworkManagerStaleConnectionAndMap()
{
    // The first name matches the stale pattern and the second does not.
    startNetworkManagerWithConnections(
        {{"Orbis VPN Tunnel (tun0)", "tun0", "10.8.0.6/24"}, {"Branch office", "tun1", "10.9.0.6/24"}});
    if (QTest::currentTestFailed())
        return;
    const QString nmcli = QStringLiteral("nmcli");

    QTest::ignoreMessage(QtWarningMsg, "Found stale Orbis vpn connection (Orbis VPN Tunnel (tun0)), removing it");
    QTest::ignoreMessage(QtDebugMsg, "NetworkManager support enabled");
    // No chroot here: discovery searches the real PATH and runs the real nmcli.
    tunDevice::initEnvironment(nullptr);

    QCOMPARE(tunDeviceTestPeer::nmcliPath(), QStandardPaths::findExecutable(nmcli));
    QCOMPARE(mapEntries(), QStringList{"tun1 -> Branch office"});
    QString remaining;
    // Lists every profile, not only the active ones. Finding only "Branch office" shows the stale
    // connection was deleted, not just taken down.
    QVERIFY(realTools::runProgram(nmcli, {"-t", "-f", "NAME", "connection", "show"}, &remaining));
    QCOMPARE(remaining, QStringLiteral("Branch office\n"));
}

// nmcli is installed but no NetworkManager (nor bus) runs: it is not used.
void tst_environment::realNmcliWithoutNetworkManager()
{
    // This test starts no NetworkManager, and cleanup() stopped any NetworkManager an earlier test
    // started.
    const QString nmcli = QStandardPaths::findExecutable(QStringLiteral("nmcli"));
    QVERIFY2(!nmcli.isEmpty(), "nmcli is not installed (scripts/run-tests.sh installs network-manager)");
    logRecorder log;

    tunDevice::initEnvironment(nullptr);

    QVERIFY(tunDeviceTestPeer::nmcliPath().isEmpty());
    QVERIFY(tunDeviceTestPeer::connections().isEmpty());
    // The networking query ran, but -v never started, so the checks stopped at the first one.
    QVERIFY(!log.messagesStartingWith("Executed command:\n\"" + nmcli + " networking\"").isEmpty());
    QVERIFY(log.messagesStartingWith(QStringLiteral("Starting command:\n") + nmcli + " -v").isEmpty());
    QVERIFY(!log.messages(QtDebugMsg).contains(QStringLiteral("NetworkManager support enabled")));
    // ip is still found on the real PATH without NetworkManager.
    QCOMPARE(tunDeviceTestPeer::ipPath(), QStandardPaths::findExecutable(QStringLiteral("ip")));
}

// The service itself clears what an earlier run left, before it listens.
void tst_environment::serviceRemovesStaleConnectionAtStart()
{
    startNetworkManagerWithConnections({{"Orbis VPN Tunnel (tun0)", "tun0", "10.8.0.6/24"}});
    if (QTest::currentTestFailed())
        return;
    serviceProcess service;
    QVERIFY(service.start({"-vvvv", "-c", "/tmp/no-settings.ini"}));
    // The output is read once this line appears, and the stale-connection warning is expected to
    // be in it already.
    QVERIFY(service.waitForOutput("NetworkManager support enabled"));

    const QByteArray log = service.output();
    QVERIFY2(log.contains("Found stale Orbis vpn connection (Orbis VPN Tunnel (tun0)), removing it"), log.constData());
    QVERIFY2(log.contains("ipRoute2 support enabled"), log.constData());
    QString remaining;
    QVERIFY(realTools::runProgram("nmcli", {"-t", "-f", "NAME", "connection", "show"}, &remaining));
    // Empty, because the only connection was the stale one.
    QCOMPARE(remaining, QString());
    // The service gets 30 seconds after SIGTERM to exit.
    service.send(SIGTERM);
    QVERIFY(service.process().waitForFinished(30000));
}

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(tst_environment)
#include "tst_environment.moc"
