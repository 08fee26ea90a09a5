#include "pop3_session.h"
#include "cp1251.h"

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

Pop3Session::Pop3Session(SessionView &view, QObject *parent)
    : Pop3Session(view, Options {}, parent)
{
}

Pop3Session::Pop3Session(SessionView &view, const Options &options, QObject *parent)
    : QObject(parent)
    , m_view(view)
    , m_options(options)
    , m_trust(options.trustedCertificatesFile)
{
    m_replyIntake = connect(&m_socket, &ClientSocket::readyRead, this, &Pop3Session::readReply);
    connect(&m_socket, &ClientSocket::failed, this, &Pop3Session::reportSocketFailure);
    connect(&m_socket, &ClientSocket::tlsNegotiated, this, [this](const TlsDetails &details) {
        m_timings.handshakeEnded();
        guarded([&] {
            m_facts.noteTls(details);
            emit serverFactsChanged();
            showTlsDetails(details);
        });
    });
    connect(&m_socket, &ClientSocket::connected, this, [this] {
        m_timings.connected();
        if (m_socket.security() == Security::Tls)
            m_timings.handshakeStarted();
    });
    m_socket.setExtraCaCertificates(m_options.extraCaCertificates);
    m_socket.setConnectLimit(m_options.connectLimitMs);
    m_socket.setHandshakeLimit(m_options.handshakeLimitMs);
    m_signInTimer.setSingleShot(true);
    connect(
        &m_signInTimer, &QTimer::timeout, this, [this] { guarded([this] { signInTimedOut(); }); });
    // The count due is the transcript's as the block left it: taken before anything else changes
    // the bytes or the rows' width.
    connect(&m_transcript, &Transcript::aboutToChange, this, [this] { LineCount(); });
    connect(&m_transcript, &Transcript::aboutToRemeasure, this, [this] { LineCount(); });
}

qint32 Pop3Session::LineCount()
{
    if (m_lineCountDue) {
        m_lineCountDue = false;
        m_lineCount = m_transcript.lineCount();
    }
    return m_lineCount;
}

QString Pop3Session::reportText(const QString &message)
{
    const QByteArray bytes = cp1251::encode(message);
    if (!bytes.isEmpty() && uchar(bytes.back()) > uchar('.'))
        return message + QLatin1Char('.');
    return message;
}

QString Pop3Session::errorText(const std::exception *error)
{
    if (const auto *session = dynamic_cast<const SessionError *>(error))
        return reportText(session->message());
    if (error)
        return reportText(QString::fromUtf8(error->what()));
    return reportText(QStringLiteral("Неизвестная ошибка"));
}

void Pop3Session::guarded(const std::function<void()> &fn)
{
    runGuarded(fn, [this](const std::exception *error) { m_view.reportError(errorText(error)); });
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
        const SessionView::ConnectionChoice choice = m_view.connectionChoice();
        m_socket.setHost(m_view.serverName());
        m_socket.setPort(portFor(choice));
        m_socket.setSecurity(choice.security);
        m_socket.setVerifyPeer(choice.verifyCertificate);
        // The exception for this server and port (the name as the socket keeps it), only where
        // a certificate is checked at all.
        const bool checked = choice.security != Security::Plain && choice.verifyCertificate;
        m_socket.setTrustedCertificate(checked && !m_socket.isActive()
                ? m_trust.find(m_socket.host(), m_socket.port())
                : std::nullopt);
        try {
            const bool fresh = !m_socket.isActive();
            if (fresh && m_refused) {
                m_refused.reset();
                emit refusedCertificateChanged();
            }
            if (fresh) {
                m_facts.reset(m_socket.host(), m_socket.port());
                emit serverFactsChanged();
                // Timed from here; the rows follow the replies awaited, reset below.
                m_timings.startConnect();
            }
            m_socket.open();
            if (fresh) {
                m_startTls = choice.security == Security::StartTls ? StartTlsStep::AwaitGreeting
                                                                   : StartTlsStep::None;
                m_startTlsLine.clear();
                m_hiddenAuth = false;
                // A new server: nothing is known of what it offers, and the first line it
                // sends is its greeting.
                endSignIn();
                m_replies.reset();
                m_replies.await(ReplyLines::Shape::OneLine, GreetingTag);
                m_greeting.clear();
                m_capaLines.clear();
                m_offers = {};
                m_view.showSignInOffers(m_offers);
            }
            m_transcript.addLine(texts::initialised());
        } catch (const SessionError &e) {
            m_transcript.addLine(
                e.className() + texts::errorSeparator() + cp1251::encode(e.message()));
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
        // A notification always comes with bytes; a call with nothing arrived must not count
        // as LIST's first block nor add an empty line.
        if (block.isEmpty())
            return;
        // This block's count replaces whatever count was due.
        m_lineCountDue = false;
        if (m_listMarker == "LIST") {
            // The first block after LIST starts a fresh transcript holding only the reply, so
            // that its line count gives the message numbers.
            m_transcript.clear();
            m_listMarker = QByteArrayLiteral("LIST_begin");
            m_listNumbers.start();
        }
        m_transcript.appendBlock(block);
        m_lineCountDue = true;
        emit blockReceived(block.size());
        if (!m_listNumbers.done())
            m_listNumbers.take(block);
        QList<qsizetype> ends;
        const QList<ReplyLines::Line> lines = m_replies.take(block, &ends);
        m_timings.received(block, ends);
        for (const ReplyLines::Line &line : lines)
            guarded([&] { readLine(line); });
        if (m_startTls != StartTlsStep::None)
            advanceStartTls(block);
    });
}

// The lines of the replies the session reads: the greeting (APOP's stamp), CAPA's list (what
// the sign-in menu marks) and each step of a sign-in.
void Pop3Session::readLine(const ReplyLines::Line &line)
{
    switch (line.tag) {
    case GreetingTag:
        m_greeting = line.text;
        m_facts.noteGreeting(m_greeting);
        emit serverFactsChanged();
        m_offers.apop = !signin::apopStamp(m_greeting).isEmpty();
        m_view.showSignInOffers(m_offers);
        return;
    case CapaTag:
        // RFC 2449 §5: the capability lines between "+OK" and "."; §6.3 SASL names the
        // mechanisms.
        m_capaLines.append(line.text);
        if (!line.last)
            return;
        m_facts.noteCapabilities(m_capaLines);
        emit serverFactsChanged();
        if (m_startTls == StartTlsStep::AwaitCapa)
            m_startTls = StartTlsStep::CapaDone;
        m_offers.sasl.clear();
        for (const QByteArray &capability : std::exchange(m_capaLines, {})) {
            QList<QByteArray> words = capability.simplified().split(' ');
            if (words.size() > 1 && words.first().toUpper() == "SASL") {
                words.removeFirst();
                for (const QByteArray &word : words)
                    m_offers.sasl.append(word.toUpper());
            }
        }
        m_view.showSignInOffers(m_offers);
        return;
    case PassTag:
        if (line.text.startsWith("+OK"))
            noteSignedIn();
        return;
    default:
        if (line.tag == m_signInTag && m_signIn)
            advanceSignIn(line.text);
        else if (line.tag == m_handAuthTag && m_hiddenAuth)
            readHandAuthLine(line);
        return;
    }
}

// RFC 5034 §4: a reply that begins with "+ " asks for the next line of the exchange. Servers
// also send a bare "+" for an empty challenge, or glue the challenge to it ("+UGFzc3dvcmQ6"):
// any line that begins with "+" and is not "+OK" is a continuation, so what answers it stays
// hidden. Any other reply ends the exchange.
void Pop3Session::readHandAuthLine(const ReplyLines::Line &line)
{
    if (!line.text.startsWith('+') || line.text.startsWith("+OK")) {
        m_hiddenAuth = false;
        if (line.text.startsWith("+OK"))
            noteSignedIn();
    }
}

void Pop3Session::noteSignedIn()
{
    m_facts.noteSignedIn();
    emit serverFactsChanged();
}

// RFC 2595 §4: STLS once the greeting is in; "+OK" starts the handshake, anything else ends
// the connection before a word of the login goes out.
void Pop3Session::advanceStartTls(const QByteArray &block)
{
    // CAPA asked in clear first: its lines are reply intake's; STLS once they have ended.
    if (m_startTls == StartTlsStep::AwaitCapa)
        return;
    if (m_startTls == StartTlsStep::CapaDone) {
        m_startTls = StartTlsStep::AwaitReply;
        m_startTlsLine.clear();
        send({ .text = QByteArrayLiteral("STLS"), .inClear = true });
        return;
    }
    // Only the line's head is kept: it is all the decision and the report need, and a server
    // that never ends its line costs nothing per block.
    const qsizetype end = block.indexOf('\n');
    const qsizetype room = StartTlsLineKept - m_startTlsLine.size();
    m_startTlsLine += block.left(std::min(end < 0 ? block.size() : end, room));
    if (end < 0)
        return;
    const QByteArray line = m_startTlsLine;
    // Whatever follows the line in clear is not part of it, and never taken as a reply.
    m_startTlsLine.clear();
    if (m_startTls == StartTlsStep::AwaitGreeting && m_capaBeforeStartTls) {
        m_startTls = StartTlsStep::AwaitCapa;
        send({ .text = QByteArrayLiteral("CAPA"), .inClear = true, .tag = CapaTag });
        return;
    }
    if (m_startTls == StartTlsStep::AwaitGreeting) {
        m_startTls = StartTlsStep::AwaitReply;
        send({ .text = QByteArrayLiteral("STLS"), .inClear = true });
        return;
    }
    m_startTls = StartTlsStep::None;
    if (line.startsWith("+OK")) {
        m_timings.handshakeStarted();
        m_socket.startTls();
        return;
    }
    m_socket.close();
    QByteArray shown = line;
    if (shown.endsWith('\r'))
        shown.chop(1);
    throw SessionError(QByteArrayLiteral("ESocketError"),
        QStringLiteral("Сервер %1 не перешёл на TLS: на STLS он ответил «%2». Соединение закрыто")
            .arg(m_socket.host(), cp1251::decode(shown)));
}

void Pop3Session::showTlsDetails(const TlsDetails &d)
{
    if (d.checked && !d.checkFailure.isEmpty() && !d.trustedByUser && d.haveCertificate) {
        m_refused = RefusedCertificate { m_socket.host(), m_socket.port(), d };
        emit refusedCertificateChanged();
    }
    // The certificate's texts are the server's to choose: a control character in them (a line
    // break, a NUL) is shown as '?' so that each line stays one line.
    auto line = [this](QString text) {
        for (QChar &c : text)
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                c = QLatin1Char('?');
        m_transcript.addLine(cp1251::encode(text));
    };
    if (d.renewed)
        line(QStringLiteral("TLS: сервер заново согласовал соединение и предъявил другой "
                            "сертификат"));
    if (d.established)
        line(QStringLiteral("TLS установлен: %1, шифр %2").arg(d.protocol, d.cipher));
    showClientCertificate(d, line);
    if (d.haveCertificate) {
        line(QStringLiteral("Сертификат сервера: %1").arg(d.subject));
        line(QStringLiteral("Альтернативные имена: %1")
                 .arg(d.alternativeNames.isEmpty() ? QStringLiteral("нет") : d.alternativeNames));
        line(QStringLiteral("Издатель: %1").arg(d.issuer));
        line(QStringLiteral("Действителен: с %1 по %2").arg(d.notBefore, d.notAfter));
        line(QStringLiteral("SHA-256: %1").arg(d.fingerprint));
    }
    if (d.checked && d.checkFailure.isEmpty())
        line(QStringLiteral("Проверка сертификата: пройдена"));
    else if (d.checked && d.trustedByUser)
        line(QStringLiteral("Проверка сертификата: НЕ пройдена: %1. Сертификат принят: вы "
                            "доверились ему для этого сервера и порта %2, SHA-256: %3")
                 .arg(d.checkFailure, d.trustedOn, d.trustedFingerprint));
    else if (d.checked && !d.trustedFingerprint.isEmpty())
        line(QStringLiteral("Проверка сертификата: НЕ пройдена: %1. Сертификат сервера изменился "
                            "с тех пор, как вы ему доверились (%2): доверенный SHA-256: %3, "
                            "предъявленный SHA-256: %4. Соединение закрыто")
                 .arg(d.checkFailure, d.trustedOn, d.trustedFingerprint, d.fingerprint));
    else if (d.checked)
        line(QStringLiteral("Проверка сертификата: НЕ пройдена: %1. Соединение закрыто")
                 .arg(d.checkFailure));
    else if (d.checkFailure.isEmpty())
        line(QStringLiteral("ВНИМАНИЕ: сертификат НЕ проверялся (проверка выключена); проверку "
                            "он прошёл бы"));
    else
        line(QStringLiteral("ВНИМАНИЕ: сертификат НЕ проверялся (проверка выключена); проверку "
                            "он не прошёл бы: %1")
                 .arg(d.checkFailure));
}

// Which client certificate went to the server; nothing at all when none was chosen.
void Pop3Session::showClientCertificate(
    const TlsDetails &d, const std::function<void(QString)> &line) const
{
    const ClientIdentity &identity = m_socket.clientIdentity();
    if (identity.isNull())
        return;
    if (d.clientCertificateAsked)
        line(QStringLiteral("Сертификат клиента предъявлен: %1, SHA-256: %2")
                 .arg(identity.subject(), identity.fingerprint()));
    else
        line(QStringLiteral("Сертификат клиента не предъявлен: сервер его не запросил"));
}

void Pop3Session::send(const Command &command)
{
    // With no connection, what may go out follows the mode chosen now, not the last connection's.
    if (!m_socket.isActive() && !m_socket.isConnecting())
        m_socket.setSecurity(m_view.connectionChoice().security);
    if (command.blankBefore)
        m_transcript.addLine(QByteArray());
    // Servers commonly close without ending TLS once they have answered QUIT (RFC 1939 §6).
    const qsizetype space = command.text.indexOf(' ');
    const QByteArray word = space < 0 ? command.text : command.text.left(space);
    m_socket.setCutOffExpected(word.compare("QUIT", Qt::CaseInsensitive) == 0);
    m_transcript.addLine(texts::sendingCommand());
    m_transcript.addLine(command.shown.isNull() ? command.text : command.shown);
    if (command.inClear)
        m_socket.sendInClear(command.text + "\r\n");
    else
        m_socket.sendText(command.text + "\r\n");
    // A line that never went out gets no reply.
    if (m_socket.isActive()) {
        m_replies.await(ReplyLines::shapeOf(command.text), command.tag);
        m_timings.commandSent(command.shown.isNull() ? command.text : command.shown);
    }
    if (command.replyHeader)
        m_transcript.addLine(texts::serverReplies());
}

void Pop3Session::capabilities()
{
    guarded([this] { send({ .text = QByteArrayLiteral("CAPA"), .tag = CapaTag }); });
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
        send({ .text = QByteArrayLiteral("LIST"), .blankBefore = false });
    });
}

void Pop3Session::top()
{
    guarded([this] {
        // RFC 1939 §7: TOP msg n. Command words are case-insensitive.
        send({ .text
            = QByteArrayLiteral("Top ") + m_view.selectorText() + QByteArrayLiteral(" 10") });
    });
}

void Pop3Session::retrieve()
{
    guarded([this] { send({ .text = QByteArrayLiteral("RETR ") + m_view.selectorText() }); });
}

void Pop3Session::remove()
{
    guarded([this] {
        send({ .text = QByteArrayLiteral("DELE ") + m_view.selectorText(), .replyHeader = false });
    });
}

void Pop3Session::quit()
{
    guarded([this] { send({ .text = QByteArrayLiteral("QUIT"), .blankBefore = false }); });
}

void Pop3Session::loadTranscript(const QByteArray &bytes)
{
    m_transcript.clear();
    m_transcript.replaceLines(0, 1, bytes);
}

void Pop3Session::clearTranscript()
{
    guarded([this] { m_transcript.clear(); });
}

void Pop3Session::fillMessageNumbers()
{
    guarded([this] {
        const qint32 lineCount = LineCount();
        bool enabled = lineCount > 0;
        if (m_numbersFromList) {
            // The numbers the reply lists, whatever lines the transcript shows them on.
            enabled = !m_listNumbers.runs().isEmpty();
            m_view.setControlEnabled(SessionView::Control::Selector, enabled);
            for (const ListNumbers::Run &run : m_listNumbers.runs())
                m_view.appendSelectorRange(run.first, run.last);
        } else {
            m_view.setControlEnabled(SessionView::Control::Selector, enabled);
            if (lineCount > 1)
                m_view.appendSelectorNumbers(lineCount - 1);
        }
        if (enabled)
            m_view.selectFirstSelectorItem();
        const bool commands = m_view.isControlEnabled(SessionView::Control::Selector);
        m_view.setControlEnabled(SessionView::Control::Top, commands);
        m_view.setControlEnabled(SessionView::Control::Mail, commands);
        m_view.setControlEnabled(SessionView::Control::Delete, commands);
    });
}

quint16 Pop3Session::portFor(const SessionView::ConnectionChoice &choice) const
{
    if (choice.port != 0)
        return choice.port;
    return choice.security == Security::Tls ? m_options.tlsPort : m_options.port;
}

QByteArray Pop3Session::maskedCommand(const QByteArray &text)
{
    const qsizetype space = text.indexOf(' ');
    if (space < 0)
        return QByteArrayLiteral("********");
    return text.left(space) + QByteArrayLiteral(" ********");
}

bool Pop3Session::hidesNextCommand() const { return m_hiddenAuth; }

void Pop3Session::sendCommand(const QByteArray &text, bool hidden)
{
    guarded([&] {
        // One command, one line: a line break would smuggle in a second one.
        if (text.contains('\r') || text.contains('\n'))
            throw SessionError(QByteArrayLiteral("EConvertError"),
                QStringLiteral("Команда не может содержать перевод строки"));
        // Until the server ends a hidden AUTH, every line is a line of it: a line typed before
        // the server's continuation has arrived is hidden too, and its reply is the exchange's.
        const bool hide = hidden || m_hiddenAuth;
        bool opensAuth = false;
        if (hidden && !m_hiddenAuth) {
            const qsizetype space = text.indexOf(' ');
            const QByteArray word = space < 0 ? text : text.left(space);
            opensAuth = word.compare("AUTH", Qt::CaseInsensitive) == 0;
        }
        if (opensAuth)
            --m_handAuthTag;
        // PASS and APOP typed by hand: their reply tells the server report that sign-in is done.
        const qsizetype space = text.indexOf(' ');
        const QByteArray word = (space < 0 ? text : text.left(space)).toUpper();
        const int signInTag = word == "PASS" || word == "APOP" ? int(PassTag) : int(Untagged);
        send({ .text = text,
            .shown = hide ? maskedCommand(text) : QByteArray(),
            .tag = opensAuth || m_hiddenAuth ? m_handAuthTag : signInTag });
        // An AUTH that never went out opens no exchange.
        if (opensAuth)
            m_hiddenAuth = m_socket.isActive();
    });
}
