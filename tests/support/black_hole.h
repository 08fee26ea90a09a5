#pragma once

#include <QHostAddress>

// An address where connections go unanswered: neither accepted nor refused, as behind a route
// that drops everything. It is a listening socket whose queue of connections not yet taken is
// kept full (a backlog of one, filled at once and never accepted): the system then drops every
// further connection request without a word, and the client's connect() waits on.
//
//     BlackHole hole;
//     QVERIFY(hole.listen(QHostAddress::LocalHostIPv6, port));
//     // a connect to [::1]:port now stays "in progress" until the client gives up
class BlackHole {
public:
    BlackHole() = default;
    ~BlackHole();
    BlackHole(const BlackHole &) = delete;
    BlackHole &operator=(const BlackHole &) = delete;

    // Listens on address:port (0: a free port the system picks) and fills the queue.
    bool listen(const QHostAddress &address, quint16 port = 0);
    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    int m_filler = -1;
    quint16 m_port = 0;
};
