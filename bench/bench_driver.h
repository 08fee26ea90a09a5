#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

constexpr qint64 MiB = qint64(1024) * 1024;

// A message of at least `bytes` octets: a few headers and a base64 body in 76-character lines.
QByteArray makeMessage(qint64 bytes, quint32 seed);

// What a child printed on its RESULT line, by key.
using Result = QHash<QByteArray, double>;
// Runs this program (or another build of it) again with the arguments and reads its RESULT
// line.
std::optional<Result> runChild(const QStringList &args, const QString &program = {});

// RETR of one message per size (MiB) and LIST of a mailbox of `listCount` messages (none for 0)
// from Dovecot, ours beside curl, `repeat` times each; prints the table. With `before`, the path
// of the benchmark built from an earlier tree, its children run each case too, right after ours.
// With `progress`, each RETR is timed again with the long reply's progress on and off in turn.
int runDriver(const QList<int> &sizes, int listCount, int repeat, const QString &before = {},
    bool progress = false);
