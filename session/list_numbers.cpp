#include "list_numbers.h"

#include <algorithm>
#include <limits>

void ListNumbers::start()
{
    *this = ListNumbers();
    m_step = Step::Status;
}

void ListNumbers::take(QByteArrayView block)
{
    for (const char c : block) {
        if (m_step == Step::Done)
            return;
        if (c == '\n') {
            lineEnded();
            continue;
        }
        if (size_t(m_length) < sizeof m_head)
            m_head[m_length] = c;
        ++m_length;
        m_lastByte = c;
        if (!m_inNumber)
            continue;
        if (c >= '0' && c <= '9') {
            // A number past int's range is no message number of a selector.
            m_number = std::min<qint64>(
                m_number * 10 + (c - '0'), qint64(std::numeric_limits<int>::max()) + 1);
            continue;
        }
        m_inNumber = false;
        m_numbered = m_length > 1 && (c == ' ' || c == '\r');
    }
}

void ListNumbers::lineEnded()
{
    const bool crlf = m_length > 0 && m_lastByte == '\r';
    const qsizetype length = crlf ? m_length - 1 : m_length;
    if (m_inNumber)
        m_numbered = length > 0; // the line is the number alone
    if (m_step == Step::Status) {
        m_step = m_length >= 3 && m_head[0] == '+' && m_head[1] == 'O' && m_head[2] == 'K'
            ? Step::Body
            : Step::Done;
    } else if (length == 1 && m_head[0] == '.') {
        m_step = Step::Done;
    } else if (m_numbered && m_number > 0 && m_number <= std::numeric_limits<int>::max()) {
        const int n = int(m_number);
        if (!m_runs.isEmpty() && m_runs.last().last != std::numeric_limits<int>::max()
            && m_runs.last().last + 1 == n)
            m_runs.last().last = n;
        else
            m_runs.append({ n, n });
    }
    m_length = 0;
    m_number = 0;
    m_inNumber = true;
    m_numbered = false;
}
