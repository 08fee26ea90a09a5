#pragma once

#include "child_process.h"

#include <QProcess>
#include <QString>
#include <QTest>

#include <csignal>

// A private X server (Xvfb, 1024 x 768) for a test's run of the real program: `name` is its
// DISPLAY once start() returned true.
struct Display {
    QProcess xvfb;
    QString name;
    bool start()
    {
        xvfb.setProgram(QStringLiteral("Xvfb"));
        // SIGTERM lets Xvfb remove its lock file on the way out.
        dieWithTest(xvfb, SIGTERM);
        xvfb.setArguments({ QStringLiteral("-displayfd"), QStringLiteral("1"),
            QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24"),
            QStringLiteral("-nolisten"), QStringLiteral("tcp") });
        xvfb.start();
        if (!xvfb.waitForStarted())
            return false;
        if (!QTest::qWaitFor([&] { return xvfb.canReadLine(); }, 15000))
            return false;
        name = QLatin1Char(':') + QString::fromLatin1(xvfb.readLine().trimmed());
        return true;
    }
    ~Display()
    {
        xvfb.terminate();
        xvfb.waitForFinished();
    }
};
