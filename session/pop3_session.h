#pragma once

#include "client_socket.h"
#include "list_numbers.h"
#include "reply_lines.h"
#include "reply_timings.h"
#include "server_facts.h"
#include "session_view.h"
#include "transcript.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// One POP3 session worked by hand: the operations behind the window's buttons, the intake of
// the server's replies and the state they share. Every public operation runs to its end inside
// one guard: an error it raises goes to the view's error report and never further.
class Pop3Session : public QObject {
    Q_OBJECT
public:
    struct Options {
        quint16 port = 110; // in clear and for STLS
        quint16 tlsPort = 995; // POP3S
        // Certificates (PEM) trusted besides the system's. The program passes none; tests pass
        // their test CA.
        QList<QByteArray> extraCaCertificates;
        // The pause between USER and PASS: steps × stepMs.
        int loginWaitSteps = 10;
        int loginWaitStepMs = 1000;
        // How long any other sign-in waits for the server's reply to each of its lines.
        int signInStepMs = 30000;
        // How long a connection (name lookup included) and a TLS handshake may take.
        int connectLimitMs = ClientSocket::DefaultConnectLimitMs;
        int handshakeLimitMs = ClientSocket::DefaultHandshakeLimitMs;
        // Where the user's certificate exceptions are kept; "" for the user's own file.
        QString trustedCertificatesFile;
    };

    // The server certificate the last connection refused for its check, with checking on: what
    // "Доверять сертификату сервера..." offers to trust, for this server and port.
    struct RefusedCertificate {
        QString host;
        quint16 port = 0;
        TlsDetails details;
    };

    explicit Pop3Session(SessionView &view, QObject *parent = nullptr);
    Pop3Session(SessionView &view, const Options &options, QObject *parent = nullptr);

    Transcript &transcript() { return m_transcript; }
    // The user's certificate exceptions, read afresh at each connect.
    const CertificateTrust &certificateTrust() const { return m_trust; }
    const std::optional<RefusedCertificate> &refusedCertificate() const { return m_refused; }
    ClientSocket &socket() { return m_socket; }
    // How long each reply of this connection took; kept beside the record, never in it.
    ReplyTimings &timings() { return m_timings; }

    // The state of the reply to LIST: empty, "LIST" (sent, nothing back yet) or "LIST_begin".
    const QByteArray &ListMarker() const { return m_listMarker; }
    // The transcript's line count right after the last received block.
    // The transcript's line count as it was after the last block received. Counted when read:
    // the pane counts a block's rows on a thread of its own meanwhile, and any other change to
    // the transcript counts it first.
    qint32 LineCount();

    // The client certificate the next connection presents to a server that asks for one;
    // a null identity presents none (the default).
    void setClientIdentity(const ClientIdentity &identity) { m_socket.setClientIdentity(identity); }

    void connectToServer();
    // "Возможности сервера (CAPA)": sends CAPA; the SASL line of its reply tells the sign-in
    // menu what the server offers.
    void capabilities();
    // Reply intake: takes what the socket holds into the transcript; when it holds nothing, it
    // does nothing. The socket's read notifications reach it, or the function they are routed to.
    void readReply();
    // Routes the socket's read notifications to `intake` on `receiver` instead of to readReply():
    // the window's reply intake under the form's name, which calls readReply(), is then the one
    // function they reach.
    template <typename Receiver> void routeReplies(Receiver *receiver, void (Receiver::*intake)())
    {
        disconnect(m_replyIntake);
        m_replyIntake = connect(&m_socket, &ClientSocket::readyRead, receiver, intake);
    }
    // Signs in the way the view's sign-in choice says: USER and PASS with the fixed pause, or
    // an exchange that sends each line once the reply to the one before has arrived. `secret`
    // is the password as typed (Windows-1251), or for XOAUTH2 and OAUTHBEARER an access token.
    void login(const QByteArray &secret);
    // Whether a sign-in exchange is waiting for the server.
    bool signingIn() const { return m_signIn != nullptr; }
    void list();
    void top();
    void retrieve();
    void remove();
    void quit();
    void clearTranscript();
    // Empties the transcript and puts the bytes of a file in its place, as they are.
    void loadTranscript(const QByteArray &bytes);
    void fillMessageNumbers();

    // "Вид / Сведения о сервере...": what this connection has shown of its server.
    const ServerFacts &serverFacts() const { return m_facts; }
    // With STLS, asks CAPA in clear before STLS (from the next connection on), so that the
    // report can lay the lists before and after TLS side by side. Off: STLS right after the
    // greeting, as always.
    void setCapabilitiesBeforeStartTls(bool on) { m_capaBeforeStartTls = on; }
    bool capabilitiesBeforeStartTls() const { return m_capaBeforeStartTls; }
    // "Вид / Номера из ответа LIST": fillMessageNumbers() offers the numbers the last reply to
    // LIST lists instead of following the transcript's lines. Off: the line rule.
    void setNumbersFromList(bool on) { m_numbersFromList = on; }
    const ListNumbers &listNumbers() const { return m_listNumbers; }
    // Sends a command typed by hand. With `hidden`, the transcript shows it masked (see
    // maskedCommand). A line break cannot be part of it.
    void sendCommand(const QByteArray &text, bool hidden);
    // Whether a command typed now is hidden whatever the user chose: after a hidden AUTH, until
    // the server ends the exchange with anything but a continuation ("+ "), every line is a line
    // of the sign-in.
    bool hidesNextCommand() const;
    // The port a connect with this choice goes to: the one chosen, or the mode's own.
    quint16 portFor(const SessionView::ConnectionChoice &choice) const;
    // What the transcript shows for a hidden command: a mask that gives away neither the secret
    // nor its length, after the first word when there is more than one (a one-word line may be
    // the secret itself, as a base64 continuation is).
    static QByteArray maskedCommand(const QByteArray &text);

    // Runs fn; an exception that escapes it goes to the error report.
    void guarded(const std::function<void()> &fn);
    static QString reportText(const QString &message);
    // What the error report says of an escaped error (nullptr: one of unknown kind).
    static QString errorText(const std::exception *error);

private slots:
    // The work's result has come back: the sign-in goes on.
    void takeSignInWork();

signals:
    // A received block of `size` bytes has just joined the transcript, as its last line.
    void blockReceived(qsizetype size);
    // refusedCertificate() has changed: a certificate was refused, or a new connection began.
    void refusedCertificateChanged();
    // serverFacts() has learnt something, or a new connection began.
    void serverFactsChanged();

private:
    struct Command {
        QByteArray text {};
        QByteArray shown {}; // what the transcript shows instead of text, if anything
        bool blankBefore = true;
        bool replyHeader = true;
        bool inClear = false; // the request for TLS itself
        int tag = 0; // the tag under which reply intake hands the reply's lines back (ReplyTag)
    };
    // Replies whose lines the session reads; a sign-in's own tag is SignInTag and above.
    // PassTag: a reply to PASS or APOP, read only for the server report.
    enum ReplyTag { Untagged = 0, GreetingTag = 1, CapaTag = 2, PassTag = 3, SignInTag = 4 };
    // Where the STLS exchange stands on a connection in STLS mode.
    // AwaitCapa and CapaDone: CAPA in clear before STLS, when asked for.
    enum class StartTlsStep { None, AwaitGreeting, AwaitCapa, CapaDone, AwaitReply };

    void send(const Command &command);
    void advanceStartTls(const QByteArray &block);
    void showTlsDetails(const TlsDetails &details);
    void showClientCertificate(
        const TlsDetails &details, const std::function<void(QString)> &line) const;
    void waitBetweenUserAndPass();
    void reportSocketFailure(const QByteArray &className, const QString &message);
    void readLine(const ReplyLines::Line &line);
    void showChannelBinding(signin::Method method, const ChannelBinding &binding);
    void sendSignInLine(const signin::Line &line);
    void advanceSignIn(const QByteArray &reply);
    void followSignIn(signin::Step step);
    void startSignInWork(signin::Step::Work work);
    void signInWorkDone(int tag, const QByteArray &result);
    void readHandAuthLine(const ReplyLines::Line &line);
    void endSignIn();
    void noteSignedIn();
    void signInTimedOut();

    SessionView &m_view;
    Options m_options;
    Transcript m_transcript;
    ClientSocket m_socket;
    CertificateTrust m_trust;
    std::optional<RefusedCertificate> m_refused;
    QMetaObject::Connection m_replyIntake; // the socket's read notification to reply intake
    QByteArray m_listMarker;
    qint32 m_lineCount = 0;
    bool m_lineCountDue = false; // a block came; m_lineCount is not yet its count
    StartTlsStep m_startTls = StartTlsStep::None;
    // The head of the line under way (greeting or reply to STLS), at most StartTlsLineKept bytes.
    static constexpr qsizetype StartTlsLineKept = 200;
    QByteArray m_startTlsLine;
    // A hidden AUTH went out by hand, and no reply to it but a continuation has come since.
    // Its lines, and every line typed until it ends, await their replies under m_handAuthTag:
    // a reply to anything else (a late greeting, an earlier command) does not end it.
    bool m_hiddenAuth = false;
    int m_handAuthTag = 0; // below zero, a new one for each hidden AUTH
    // The replies awaited, and the lines of those the session reads.
    ReplyLines m_replies;
    ReplyTimings m_timings; // awaits the same replies as m_replies, in the same order
    QByteArray m_greeting;
    SessionView::SignInOffers m_offers;
    QList<QByteArray> m_capaLines; // the reply to CAPA so far
    ServerFacts m_facts;
    bool m_capaBeforeStartTls = false;
    // The numbers of the last reply to LIST, read as it arrives, and whether the selector is
    // filled from them.
    ListNumbers m_listNumbers;
    bool m_numbersFromList = false;
    // The sign-in under way, the tag of its replies (each Login has its own, so a late reply to
    // an earlier one is never taken for a reply to this one), and its limit for each step.
    std::unique_ptr<signin::SignInMethod> m_signIn;
    QString m_signInTitle;
    int m_signInTag = SignInTag;
    QTimer m_signInTimer;
    // The sign-in's long computation (SCRAM's salted password), whose answer the exchange waits
    // for: its result, under the lock, with the tag of the sign-in it was made for; the thread
    // last, so that it is stopped and joined before anything it reports to goes away.
    bool m_signInWorking = false;
    std::mutex m_signInWorkLock;
    std::optional<std::pair<int, QByteArray>> m_signInWorkResult;
    std::jthread m_signInWork;
};
