// The session's sign-in: the method's steps sent and read, the work a step hands to another
// thread, the step's time limit, and what the transcript shows of a channel binding.

#include "cp1251.h"
#include "pop3_session.h"

#include "handler_guard.h"
#include "texts.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QEventLoopLocker>
#include <QTimer>

#include <algorithm>

namespace {

void letPendingEventsRun() { QCoreApplication::processEvents(); }

} // namespace

void Pop3Session::login(const QByteArray &secret)
{
    // Held from the first step to the last: closing the window at any moment of the log-in,
    // in the wait or in any of the runs of pending messages around it, ends the program only
    // once PASS has gone out after the full wait. A quit let through earlier would also cut
    // the wait short, since no event loop runs once the application is quitting.
    const QEventLoopLocker keepRunning;
    guarded([&] {
        const SessionView::SignInChoice choice = m_view.signInChoice();
        signin::Credentials credentials { m_view.userName(), secret, m_greeting,
            m_socket.host().toUtf8(), m_socket.port() };
        if (signin::bindsChannel(choice.method))
            credentials.binding = m_socket.channelBinding();
        std::unique_ptr<signin::SignInMethod> method
            = signin::start(choice.method, credentials, choice.initialResponse);
        if (!method->paced()) {
            // A new Login ends the one under way; a late reply to it is known by its tag.
            endSignIn();
            const signin::Line opening = method->opening();
            m_signInTitle = signin::title(choice.method);
            ++m_signInTag;
            showChannelBinding(choice.method, credentials.binding);
            sendSignInLine(opening);
            // Under way only once its first line has gone out: a line that was refused (no
            // TLS yet) or had no connection to go to gets no reply to wait for.
            if (m_socket.isActive())
                m_signIn = std::move(method);
            else
                m_signInTimer.stop();
            return;
        }
        // RFC 1939 §7: USER then PASS. PASS goes out whatever the server said to USER.
        send({ .text = method->opening().text, .replyHeader = false });
        letPendingEventsRun();
        waitBetweenUserAndPass();
        const QByteArray pass = method->onReply({}).line.text;
        send({ .text = pass, .shown = maskedCommand(pass), .tag = PassTag });
        letPendingEventsRun();
        m_view.setControlEnabled(SessionView::Control::List, true);
        m_view.setControlEnabled(SessionView::Control::Selector, true);
    });
}

// Which binding a -PLUS sign-in sends; for plain SCRAM, that the server offers the variant with
// a binding (RFC 5802 §6), which this sign-in does not use: it says "n,," as it always has.
void Pop3Session::showChannelBinding(signin::Method method, const ChannelBinding &binding)
{
    if (!binding.isNull()) {
        m_transcript.addLine(
            cp1251::encode(QStringLiteral("TLS: вход привязан к соединению (%1, %2)")
                               .arg(QString::fromLatin1(binding.type), binding.protocol)));
        return;
    }
    const QByteArray bound = signin::boundVariant(method);
    if (!bound.isEmpty() && m_offers.sasl.contains(bound))
        m_transcript.addLine(cp1251::encode(
            QStringLiteral("Сервер предлагает %1, вход с привязкой к соединению TLS; выбран %2 "
                           "без привязки")
                .arg(QString::fromLatin1(bound), QString::fromLatin1(signin::saslName(method)))));
}

void Pop3Session::sendSignInLine(const signin::Line &line)
{
    send({ .text = line.text,
        .shown = line.secret ? maskedCommand(line.text) : QByteArray(),
        .tag = m_signInTag });
    // Each line waits for its reply, for a limited time (RFC 5034 §4: one reply per line).
    m_signInTimer.start(m_options.signInStepMs);
}

void Pop3Session::advanceSignIn(const QByteArray &reply)
{
    m_signInTimer.stop();
    followSignIn(m_signIn->onReply(reply));
}

namespace {

// A decoded challenge as one line of the transcript: printable ASCII as it is, and every other
// byte (a line break, a control byte, binary from NTLM or Kerberos, text in some charset) as
// \xNN, the backslash too, so that nothing a server sends can start a line of its own and pass
// for the program's words, and the line reads back to the exact bytes.
QByteArray shownChallenge(const QByteArray &challenge)
{
    QByteArray out;
    out.reserve(challenge.size());
    for (const char c : challenge) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\')
            out += c;
        else
            out += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
    }
    return out;
}

} // namespace

void Pop3Session::followSignIn(signin::Step step)
{
    // A challenge is base64: shown again as the bytes it stands for.
    if (!step.decoded.isNull())
        m_transcript.addLine(texts::decodedChallenge() + shownChallenge(step.decoded));
    switch (step.kind) {
    case signin::Step::Kind::Work:
        startSignInWork(std::move(step.work));
        return;
    case signin::Step::Kind::Send:
        sendSignInLine(step.line);
        return;
    case signin::Step::Kind::SignedIn:
        endSignIn();
        noteSignedIn();
        m_view.setControlEnabled(SessionView::Control::List, true);
        m_view.setControlEnabled(SessionView::Control::Selector, true);
        return;
    case signin::Step::Kind::Refused:
        endSignIn();
        throw SessionError(QByteArrayLiteral("ESignInError"), step.why);
    case signin::Step::Kind::Abandoned:
        endSignIn();
        // The cancel's reply ("-ERR") is shown like any other, and read by nobody.
        if (!step.line.text.isEmpty())
            send({ .text = step.line.text });
        throw SessionError(QByteArrayLiteral("ESignInError"), step.why);
    }
}

// The work runs on a thread of its own, so the window goes on answering. Its result is left
// under a lock of our own and a queued call without arguments fetches it on this thread: all
// that crosses between the threads is guarded by a lock the race checker sees. The step's time
// limit waits meanwhile: the time is the client's, not the server's.
void Pop3Session::startSignInWork(signin::Step::Work work)
{
    m_signInWorking = true;
    const int tag = m_signInTag;
    m_signInWork = std::jthread([this, tag, work = std::move(work)](const std::stop_token &stop) {
        QByteArray result = work(stop);
        if (stop.stop_requested())
            return;
        {
            const std::lock_guard lock(m_signInWorkLock);
            m_signInWorkResult.emplace(tag, std::move(result));
        }
        QMetaObject::invokeMethod(this, "takeSignInWork", Qt::QueuedConnection);
    });
}

void Pop3Session::takeSignInWork()
{
    std::optional<std::pair<int, QByteArray>> done;
    {
        const std::lock_guard lock(m_signInWorkLock);
        done.swap(m_signInWorkResult);
    }
    if (done)
        guarded([&] { signInWorkDone(done->first, done->second); });
}

void Pop3Session::signInWorkDone(int tag, const QByteArray &result)
{
    // A sign-in ended or replaced meanwhile has no use for it.
    if (tag != m_signInTag || !m_signIn || !m_signInWorking)
        return;
    m_signInWorking = false;
    followSignIn(m_signIn->resume(result));
}

void Pop3Session::endSignIn()
{
    m_signInTimer.stop();
    // Stops the work under way and waits for its thread, which looks for the stop often.
    m_signInWork = std::jthread();
    m_signInWorking = false;
    const std::lock_guard lock(m_signInWorkLock);
    m_signInWorkResult.reset();
    m_signIn.reset();
}

void Pop3Session::signInTimedOut()
{
    const QString title = m_signInTitle;
    endSignIn();
    throw SessionError(QByteArrayLiteral("ESignInError"),
        QStringLiteral("Вход %1 прерван: сервер %2 не ответил на шаг входа за %3 с")
            .arg(title, m_socket.host())
            .arg(m_options.signInStepMs / 1000.0));
}
