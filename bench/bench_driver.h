#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QStringList>

#include <optional>

constexpr qint64 MiB = qint64(1024) * 1024;

// A message of at least `bytes` octets: a few headers and a base64 body in 76-character lines.
QByteArray makeMessage(qint64 bytes, quint32 seed);

// What a child printed on its RESULT line, by key.
using Result = QHash<QByteArray, double>;
// Runs this program again with the arguments and reads its RESULT line.
std::optional<Result> runChild(const QStringList &args);

// RETR of one message per size (MiB) and LIST of a mailbox of `listCount` messages (none for 0)
// from Dovecot, ours beside curl, `repeat` times each; prints the table.
int runDriver(const QList<int> &sizes, int listCount, int repeat);
