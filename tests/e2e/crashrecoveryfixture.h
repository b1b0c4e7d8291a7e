#ifndef CRASHRECOVERYFIXTURE_H
#define CRASHRECOVERYFIXTURE_H

// What the crash-recovery tests share: the service they start, kill with
// SIGKILL and start again, the tools it runs recorded, and a check between
// tests that nothing of a tunnel is left, which each test defines for the
// tools it runs.

#include "servicefixture.h"

#include <QFile>
#include <QObject>
#include <QtTest>

#include <memory>

#include <signal.h>

// Where the service keeps what it must take back after a crash.
const QString kStateFile = QStringLiteral("/run/orbisclient/OrbisClientTunService.state");
// A stalled tool writes this file once it has started to stall.
const QString kStalledMarker = QStringLiteral("/run/orbis-e2e/stalled");

class crashRecoveryFixture : public QObject
{
protected:
    virtual void verifyNothingLeft() = 0;

    // The start of every test: nothing left from the test before, a service.
    void startClean()
    {
        QFile::remove(kStalledMarker);
        verifyNothingLeft();
        startService();
    }

    // The end of every test: the service stops and leaves nothing.
    void stopClean()
    {
        QVERIFY(mService->stop());
        if (QTest::currentTestFailed())
            qWarning().noquote() << "Service output:\n" << mService->output();
        mService.reset();
        mTools.clear();
        verifyNothingLeft();
    }

    void startService()
    {
        mService.reset(new serviceProcess);
        QVERIFY(mService->start());
    }

    void killService()
    {
        mService->send(SIGKILL);
        QVERIFY(mService->process().waitForFinished(serviceFixture::kWaitMs));
        QCOMPARE(mService->process().exitStatus(), QProcess::CrashExit);
    }

    toolRecorder mTools;
    std::unique_ptr<serviceProcess> mService;
};

#endif
