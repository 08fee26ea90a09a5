#pragma once

#include "server_facts.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The server report as plain text: the greeting and its APOP stamp, the replies to CAPA before
// TLS, after TLS and after sign-in side by side with a few words on each capability, the TLS
// handshake, and the reply timings. Whatever the server chose to say is shown as text, with
// control characters as \xNN, never interpreted.
namespace server_report {

// What a capability line means, in a few Russian words; empty for one this program does not
// know (it is shown as it is).
QString explain(const QByteArray &capability);

// The server's bytes as one line of text: Windows-1251, control characters as \xNN.
QString shown(const QByteArray &bytes);

// The report. `timings` are the reply timing lines to put in their section, one per line, as
// the reply timing record makes them; none: the section says nothing was timed.
QString build(const ServerFacts &facts, const QStringList &timings = {});

} // namespace server_report
