#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <vector>

class QHostInfo;
class QSocketNotifier;

// Makes the client socket's TCP connection: looks the server's name up and tries its addresses
// as RFC 8305 asks, so that an address that does not answer costs a moment, not the whole wait.
class Connector : public QObject {
    Q_OBJECT
public:
    // How long an address may go unanswered before the next one is tried beside it
    // (RFC 8305 §5, "Connection Attempt Delay").
    static constexpr int AttemptDelayMs = 250;

    explicit Connector(QObject *parent = nullptr);
    ~Connector() override;

    // Starts the lookup and returns at once. Everything, lookup included, must be done within
    // limitMs; otherwise failed() says what was still awaited.
    void start(const QString &host, quint16 port, int limitMs);
    // Drops whatever is under way, without a signal.
    void stop();
    bool isRunning() const { return m_lookupId >= 0 || !m_attempts.empty(); }

signals:
    // The first address to answer; the descriptor (non-blocking) is the receiver's now.
    void connected(int fd);
    // No address connected, or the limit ran out. Nothing is under way any more.
    void failed(const QString &message);

private:
    struct Attempt {
        int fd = -1;
        QSocketNotifier *notifier = nullptr;
    };

    void onLookedUp(const QHostInfo &info);
    void startNextAttempt();
    void onAttemptFinished(int fd);
    void onLimitReached();
    void failAll(const QString &message);
    void dropAttempt(Attempt &attempt, bool closeDescriptor);

    QString m_host;
    quint16 m_port = 0;
    int m_limitMs = 0;
    int m_lookupId = -1;
    QList<QHostAddress> m_addresses; // not yet tried, in the order to try them
    std::vector<Attempt> m_attempts; // under way, oldest first
    int m_lastError = 0;
    QTimer m_nextAttempt;
    QTimer m_limit;
};
