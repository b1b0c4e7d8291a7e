#ifndef TOOLRECORDER_H
#define TOOLRECORDER_H

// Recording stand-ins for the tools the service runs (ip, nmcli, resolvconf):
// shell scripts that append every call to one record and answer as told.
//
// A stand-in lives in the recorder's own temporary directory, and tunDevice
// is pointed at it:
//
//     toolRecorder tools;
//     QVERIFY(tools.standIns({"ip", "nmcli"}));
//     tools.use(QStringLiteral("nmcli+ip"));           // tunDevice runs the stand-ins
//     tools.failWhen(QStringLiteral("ip route add 10.20.*"));
//     ... run the code under test ...
//     QCOMPARE(tools.calls(), QStringList{"ip|link|set|dev|tun0|mtu|1400|up", ...});
//
// For the service binary, which finds its tools itself, a script can instead
// take the place of an installed tool: a bind mount over its file, seen only
// in the test's own mount namespace and undone by restore() or the
// recorder's end. passTo() makes such a script a recording wrapper that hands
// every call on to a kept copy of the real tool:
//
//     QVERIFY(tools.replaceInstalled("ip", "/usr/bin/ip", toolRecorder::passTo(originalIp)));
//
// Every call is recorded as the tool's name and its arguments joined by "|".
// A call that, as "name arg1 arg2 ...", matches a shell pattern given to
// failWhen exits 1 without its answer. resolvconf keeps the standard input of
// its last "-a" (the record it was to register) for resolvconfInput().

#include "tundevicetestpeer.h"

#include <QFile>
#include <QMap>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mount.h>

class toolRecorder
{
public:
    toolRecorder() = default;
    ~toolRecorder()
    {
        for (const QString &tool : mReplaced.keys())
            restore(tool);
    }
    toolRecorder(const toolRecorder &) = delete;
    toolRecorder &operator=(const toolRecorder &) = delete;

    // A stand-in in the recorder's directory; `answer` is the shell code run
    // once the call is recorded and not failed (by default it just succeeds).
    bool standIn(const QString &tool, const QByteArray &answer = QByteArray())
    {
        QFile script(path(tool));
        if (!mDirectory.isValid() || !script.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        const QByteArray text = scriptFor(tool, answer.isEmpty() ? QByteArray("exit 0\n") : answer);
        return script.write(text) == text.size()
               && script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // Stand-ins that just succeed.
    bool standIns(const QStringList &tools)
    {
        for (const QString &tool : tools) {
            if (!standIn(tool))
                return false;
        }
        return true;
    }

    QString path(const QString &tool) const { return mDirectory.filePath(tool); }

    // Points tunDevice at the stand-ins named in `tools` ("ip", "nmcli" and
    // "resolvconf" joined by "+", or "none"); the others it has not. No
    // connection of NetworkManager is known afterwards.
    void use(const QString &tools) const
    {
        const QStringList names = tools.split(QLatin1Char('+'));
        const auto standInFor = [&](const QString &tool) { return names.contains(tool) ? path(tool) : QString(); };
        tunDeviceTestPeer::ipPath() = standInFor(QStringLiteral("ip"));
        tunDeviceTestPeer::nmcliPath() = standInFor(QStringLiteral("nmcli"));
        tunDeviceTestPeer::resolvconfPath() = standInFor(QStringLiteral("resolvconf"));
        tunDeviceTestPeer::connections().clear();
    }

    static void useNone()
    {
        tunDeviceTestPeer::ipPath().clear();
        tunDeviceTestPeer::nmcliPath().clear();
        tunDeviceTestPeer::resolvconfPath().clear();
        tunDeviceTestPeer::connections().clear();
    }

    // Puts the stand-in for `tool` (with its answer) over the installed file.
    bool replaceInstalled(const QString &tool, const QString &installedPath, const QByteArray &answer)
    {
        restore(tool);
        if (!standIn(tool, answer)
            || ::mount(qPrintable(path(tool)), qPrintable(installedPath), nullptr, MS_BIND, nullptr) != 0)
            return false;
        mReplaced.insert(tool, installedPath);
        return true;
    }

    // The installed tool is back.
    void restore(const QString &tool)
    {
        if (mReplaced.contains(tool))
            ::umount2(qPrintable(mReplaced.take(tool)), MNT_DETACH);
    }

    // An answer that runs the given program with the call's arguments.
    static QByteArray passTo(const QString &program) { return "exec " + quoted(program) + " \"$@\"\n"; }

    // Empty patterns are ignored, so that a table row can say "nothing fails".
    void failWhen(const QString &pattern)
    {
        if (pattern.isEmpty())
            return;
        QFile file(recordFile("fail"));
        QVERIFY(file.open(QIODevice::Append));
        file.write(pattern.toUtf8() + '\n');
    }

    // Every call so far, oldest first.
    QStringList calls() const
    {
        return QString::fromUtf8(readRecord("calls")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QString resolvconfInput() const { return QString::fromUtf8(readRecord("input")); }

    void clearCalls() { QFile::remove(recordFile("calls")); }

    // Calls, failures and kept input are all forgotten.
    void clear()
    {
        for (const char *name : {"calls", "fail", "input"})
            QFile::remove(recordFile(name));
    }

private:
    static QByteArray quoted(const QString &text)
    {
        return '\'' + text.toUtf8().replace('\'', "'\\''") + '\'';
    }

    QString recordFile(const char *name) const { return mDirectory.filePath(QString::fromLatin1(name)); }

    QByteArray readRecord(const char *name) const
    {
        QFile file(recordFile(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The record's paths are written into the script: a script over an
    // installed tool runs under that tool's name and directory.
    QByteArray scriptFor(const QString &tool, const QByteArray &answer) const
    {
        const QByteArray name = quoted(tool);
        const QByteArray calls = quoted(recordFile("calls"));
        const QByteArray fail = quoted(recordFile("fail"));
        const QByteArray input = quoted(recordFile("input"));
        QByteArray script = "#!/bin/sh\n"
                            "{ printf '%s' " + name + "; for arg in \"$@\"; do printf '|%s' \"$arg\"; done; echo; }"
                            " >>" + calls + "\n";
        if (tool == QLatin1String("resolvconf"))
            script += "if [ \"$1\" = -a ]; then cat >" + input + "; exec <" + input + "; fi\n";
        script += "call=" + name + "\" $*\"\n"
                  "if [ -f " + fail + " ]; then\n"
                  "    while IFS= read -r pattern; do\n"
                  "        case \"$call\" in $pattern) exit 1 ;; esac\n"
                  "    done <" + fail + "\n"
                  "fi\n";
        return script + answer;
    }

    QTemporaryDir mDirectory;
    // Tool name to the installed file it is bind-mounted over.
    QMap<QString, QString> mReplaced;
};

#endif
