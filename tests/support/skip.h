#pragma once

#include <QByteArray>
#include <QTest>

// Whether the person running the tests allowed them to skip what this machine cannot do (no
// private network namespace, not root): POP3DESK_ALLOW_SKIP=1. Without it a test that cannot do
// its work fails, so that a run which proved less than it seems never passes.
inline bool skipsAllowed() { return qEnvironmentVariable("POP3DESK_ALLOW_SKIP") == u"1"; }

// Skips the test function with `reason` when skips are allowed, and fails it otherwise.
//
//     if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
//         SKIP_OR_FAIL(qPrintable(reason));
#define SKIP_OR_FAIL(reason)                                                                       \
    do {                                                                                           \
        const QByteArray skipReason(reason);                                                       \
        if (skipsAllowed())                                                                        \
            QSKIP(skipReason.constData());                                                         \
        QFAIL((skipReason + " (POP3DESK_ALLOW_SKIP=1 lets the test skip instead)").constData());   \
    } while (false)
