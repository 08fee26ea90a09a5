#pragma once

#include "secure_transport.h"
#include "signin/sign_in.h"

#include <QString>

#include <optional>

// A POP URL (RFC 2384): pop://[user[;AUTH=mechanism]@]host[:port]. pops:// is POP3S, as mail
// programs commonly accept it; its port is 995 unless one is given.
struct PopUrl {
    QString host;
    QString user; // percent-decoded; empty when the URL names none
    Security security = Security::Plain;
    quint16 port = 0; // 0: the mode's own
    // The sign-in method AUTH asks for; none when it is absent or "*" (any the client likes).
    std::optional<signin::Method> method;
};

// The URL read, or why it is refused in `error` (never repeating a password the URL carried).
std::optional<PopUrl> parsePopUrl(const QString &text, QString *error);
