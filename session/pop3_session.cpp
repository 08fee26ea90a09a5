#include "pop3_session.h"

#include "texts.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QEventLoopLocker>
#include <QTimer>

namespace {

// The password never reaches the transcript, and neither does its length.
const QByteArray maskedPass = QByteArrayLiteral("PASS ********");

void letPendingEventsRun() { QCoreApplication::processEvents(); }

} // namespace

Pop3Session::Pop3Session(SessionView &view, QObject *parent)
    : Pop3Session(view, Options {}, parent)
{
}

Pop3Session::Pop3Session(SessionView &view, const Options &options, QObject *parent)
    : QObject(parent)
    , m_view(view)
    , m_options(options)
{
    connect(&m_socket, &ClientSocket::failed, this, &Pop3Session::reportSocketFailure);
}

QString Pop3Session::reportText(const QString &message)
{
    const QByteArray bytes = texts::toCp1251(message);
    if (!bytes.isEmpty() && uchar(bytes.back()) > uchar('.'))
        return message + QLatin1Char('.');
    return message;
}

void Pop3Session::guarded(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const SessionError &e) {
        m_view.reportError(reportText(e.message()));
    } catch (const std::exception &e) {
        m_view.reportError(reportText(QString::fromUtf8(e.what())));
    } catch (...) {
        m_view.reportError(reportText(QStringLiteral("Неизвестная ошибка")));
    }
}

void Pop3Session::reportSocketFailure(const QByteArray &, const QString &message)
{
    m_view.reportError(reportText(message));
}

void Pop3Session::connectToServer()
{
    guarded([this] {
        m_view.clearSelectorItems();
        m_transcript.addLine(texts::initialising());
        m_socket.setHost(m_view.serverName());
        m_socket.setPort(m_options.port);
        try {
            m_socket.open();
            m_transcript.addLine(texts::initialised());
        } catch (const SessionError &e) {
            m_transcript.addLine(
                e.className() + texts::errorSeparator() + texts::toCp1251(e.message()));
            m_transcript.addLine(texts::notInitialised());
        }
        // The greeting is not awaited; whatever has arrived by now is shown by reply intake.
        letPendingEventsRun();
        letPendingEventsRun();
        m_view.setControlEnabled(SessionView::Control::Login, true);
        m_view.setControlEnabled(SessionView::Control::LogOut, true);
    });
}

void Pop3Session::readReply()
{
    guarded([this] {
        const QByteArray block = m_socket.receiveText();
        if (m_listMarker == "LIST") {
            // The first block after LIST starts a fresh transcript holding only the reply, so
            // that its line count gives the message numbers.
            m_transcript.clear();
            m_listMarker = QByteArrayLiteral("LIST_begin");
        }
        m_transcript.appendBlock(block);
        m_lineCount = m_transcript.lineCount();
    });
}

void Pop3Session::send(const Command &command)
{
    if (command.blankBefore)
        m_transcript.addLine(QByteArray());
    m_transcript.addLine(texts::sendingCommand());
    m_transcript.addLine(command.shown.isNull() ? command.text : command.shown);
    m_socket.sendText(command.text + "\r\n");
    if (command.replyHeader)
        m_transcript.addLine(texts::serverReplies());
}

void Pop3Session::login()
{
    // Held from the first step to the last: closing the window at any moment of the log-in,
    // in the wait or in any of the runs of pending messages around it, ends the program only
    // once PASS has gone out after the full wait. A quit let through earlier would also cut
    // the wait short, since no event loop runs once the application is quitting.
    const QEventLoopLocker keepRunning;
    guarded([this] {
        // RFC 1939 §7: USER then PASS. PASS goes out whatever the server said to USER.
        send({ QByteArrayLiteral("USER ") + m_view.userName(), {}, true, false });
        letPendingEventsRun();
        waitBetweenUserAndPass();
        send({ QByteArrayLiteral("PASS ") + m_view.password(), maskedPass, true, true });
        letPendingEventsRun();
        m_view.setControlEnabled(SessionView::Control::List, true);
        m_view.setControlEnabled(SessionView::Control::Selector, true);
    });
}

void Pop3Session::waitBetweenUserAndPass()
{
    // The window keeps painting and answering during the pause, and replies are shown as they
    // come.
    for (int step = 0; step < m_options.loginWaitSteps; ++step) {
        QEventLoop loop;
        QTimer::singleShot(m_options.loginWaitStepMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

void Pop3Session::list()
{
    guarded([this] {
        m_view.clearSelectorItems();
        m_view.clearSelectorText();
        m_listMarker = QByteArrayLiteral("LIST");
        send({ QByteArrayLiteral("LIST"), {}, false, true });
    });
}

void Pop3Session::top()
{
    guarded([this] {
        // RFC 1939 §7: TOP msg n. Command words are case-insensitive.
        send({ QByteArrayLiteral("Top ") + m_view.selectorText() + QByteArrayLiteral(" 10"), {},
            true, true });
    });
}

void Pop3Session::retrieve()
{
    guarded([this] {
        send({ QByteArrayLiteral("RETR ") + m_view.selectorText(), {}, true, true });
    });
}

void Pop3Session::remove()
{
    guarded([this] {
        send({ QByteArrayLiteral("DELE ") + m_view.selectorText(), {}, true, false });
    });
}

void Pop3Session::quit()
{
    guarded([this] { send({ QByteArrayLiteral("QUIT"), {}, false, true }); });
}

void Pop3Session::clearTranscript()
{
    guarded([this] { m_transcript.clear(); });
}

void Pop3Session::fillMessageNumbers()
{
    guarded([this] {
        const bool enabled = m_lineCount > 0;
        m_view.setControlEnabled(SessionView::Control::Selector, enabled);
        if (m_lineCount > 1)
            m_view.appendSelectorNumbers(m_lineCount - 1);
        if (enabled)
            m_view.selectFirstSelectorItem();
        const bool commands = m_view.isControlEnabled(SessionView::Control::Selector);
        m_view.setControlEnabled(SessionView::Control::Top, commands);
        m_view.setControlEnabled(SessionView::Control::Mail, commands);
        m_view.setControlEnabled(SessionView::Control::Delete, commands);
    });
}
