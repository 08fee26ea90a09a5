#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

// How often the stall probe's timer should fire.
constexpr int StallProbeMs = 5;

// Measures the event loop's longest stall: a timer that should fire every few milliseconds and
// records how late it was.
class StallProbe : public QObject {
public:
    StallProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(StallProbeMs);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_worstNs = std::max(m_worstNs, now - m_last - StallProbeMs * 1000000LL);
            m_last = now;
            ++m_ticks;
        });
    }
    void start()
    {
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    void stop()
    {
        // The time since the last tick counts too.
        const qint64 now = m_clock.nsecsElapsed();
        m_worstNs = std::max(m_worstNs, now - m_last - StallProbeMs * 1000000LL);
        m_timer.stop();
    }
    double worstMs() const { return std::max<qint64>(m_worstNs, 0) / 1e6; }
    int ticks() const { return m_ticks; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_worstNs = 0;
    int m_ticks = 0;
};
