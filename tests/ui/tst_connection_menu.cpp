#include "Main.h"
#include "command_dialog.h"
#include "cp1251.h"
#include "scripted_server.h"
#include "transcript_memo.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

// The connection menu: where it is, what it offers, and that its choices reach the wire at the
// next Connect.

namespace {

// "POP3-сервер отвечает:"
QByteArray cp1251Replies() { return cp1251::encode(u"POP3-сервер отвечает:"); }

// Commands typed into "Команда...": the text and whether "Скрыть в протоколе" is ticked.
using Typed = QList<std::pair<QString, bool>>;

struct Window {
    TForm1 form;
    QStringList reports;
    int port = 0; // what "Порт..." answers
    QList<QStringList> histories; // what "Команда..." was offered, call by call
    QList<std::pair<QString, bool>> commands; // what "Команда..." answers, in turn
    QList<bool> forcedHidden; // whether "Команда..." came with hiding fixed on, call by call
    QString savePath; // what the save dialogs answer

    explicit Window(quint16 plainPort = 1)
        : form(options(plainPort))
    {
        TForm1::FileDialogs files = TForm1::standardFileDialogs();
        files.showError
            = [this](QWidget *, const QString &, const QString &text) { reports.append(text); };
        files.saveFileName = [this](QWidget *, const QString &, int *) { return savePath; };
        form.setFileDialogs(files);
        TForm1::ConnectionDialogs dialogs;
        dialogs.askPort = [this](QWidget *, int) { return port; };
        dialogs.askCommand
            = [this](QWidget *, const QStringList &history, QString *text, bool *hide) {
                  histories.append(history);
                  forcedHidden.append(*hide);
                  if (commands.isEmpty())
                      return false;
                  std::tie(*text, *hide) = commands.takeFirst();
                  return true;
              };
        form.setConnectionDialogs(dialogs);
    }
    static Pop3Session::Options options(quint16 plainPort)
    {
        Pop3Session::Options o;
        o.port = plainPort; // nothing listens there: only "Порт..." leads to the test's server
        o.tlsPort = plainPort;
        o.loginWaitSteps = 1;
        o.loginWaitStepMs = 10;
        return o;
    }
    QByteArray record() { return form.session().transcript().bytes(); }
    // Types `serverPort` through "Порт..." and connects to 127.0.0.1 in the chosen mode.
    void connectTo(quint16 serverPort)
    {
        port = serverPort;
        form.actionPort->trigger();
        form.edPOPServer->setText(QStringLiteral("127.0.0.1"));
        form.btnConnect->click();
    }
    // connectTo(), then true once the greeting "+OK ready" is shown.
    bool connectedTo(quint16 serverPort)
    {
        connectTo(serverPort);
        return QTest::qWaitFor([&] { return record().contains("+OK ready\r\n"); });
    }
};

} // namespace

class tst_ConnectionMenu : public QObject {
    Q_OBJECT
private slots:
    void placeAndDefaults();
    void choiceOnTheWire_data();
    void choiceOnTheWire();
    void changeWhileConnected();
    void tlsRuleFollowsTheChoiceOnceClosed_data();
    void tlsRuleFollowsTheChoiceOnceClosed();
    void commandThroughTheMenu();
    void commandDialog_data();
    void commandDialog();
    void signInMenu();
    void offersMarked();
    void secretsNeverShown_data();
    void secretsNeverShown();
};

void tst_ConnectionMenu::placeAndDefaults()
{
    Window w;
    QStringList titles;
    for (QAction *action : w.form.MainMenu1->actions())
        titles.append(action->text());
    QCOMPARE(titles,
        (QStringList { QStringLiteral("Файл"), QStringLiteral("Соединение"), QStringLiteral("Вид"),
            QStringLiteral("Справка") }));
    QCOMPARE(w.form.MainMenu1->actions().at(1)->menu(), w.form.menuConnection);
    QStringList view;
    for (QAction *action : w.form.MainMenu1->actions().at(2)->menu()->actions())
        if (!action->isSeparator())
            view.append(
                action->text() + (action->isChecked() ? QStringLiteral(" (on)") : QString()));
    QCOMPARE(view,
        (QStringList { QStringLiteral("Время ответов"), QStringLiteral("Ход длинного ответа"),
            QStringLiteral("Байты выделения..."), QStringLiteral("Сведения о сервере..."),
            QStringLiteral("Номера из ответа LIST") }));

    QStringList items;
    for (QAction *action : w.form.menuConnection->actions())
        if (!action->isSeparator())
            items.append(action->text());
    QCOMPARE(items,
        (QStringList { QStringLiteral("Без шифрования (порт 110)"),
            QStringLiteral("POP3S: TLS сразу (порт 995)"),
            QStringLiteral("STLS: TLS после приветствия (порт 110)"), QStringLiteral("Порт..."),
            QStringLiteral("Проверять сертификат сервера"),
            QStringLiteral("Доверять сертификату сервера..."),
            QStringLiteral("Доверенные сертификаты..."), QStringLiteral("Сертификат клиента..."),
            QStringLiteral("Способ входа"), QStringLiteral("Возможности сервера (CAPA)"),
            QStringLiteral("Команда..."), QStringLiteral("Вход через OAuth2..."),
            QStringLiteral("Учётные записи") }));
    QVERIFY(w.form.actionPlain->isChecked());
    QVERIFY(w.form.actionVerifyCertificate->isChecked());
    QVERIFY(w.form.actionPlain->actionGroup()->isExclusive());
    const SessionView::ConnectionChoice choice = w.form.connectionChoice();
    QCOMPARE(choice.security, Security::Plain);
    QCOMPARE(choice.port, quint16(0));
    QVERIFY(choice.verifyCertificate);

    w.form.actionStls->trigger();
    QVERIFY(!w.form.actionPlain->isChecked());
    QCOMPARE(w.form.connectionChoice().security, Security::StartTls);
    w.form.actionPop3s->trigger();
    QVERIFY(!w.form.actionStls->isChecked());
    QCOMPARE(w.form.connectionChoice().security, Security::Tls);
    w.form.actionVerifyCertificate->trigger();
    QVERIFY(!w.form.connectionChoice().verifyCertificate);
    w.port = 0; // cancelled: no change
    w.form.actionPort->trigger();
    QCOMPARE(w.form.connectionChoice().port, quint16(0));
    w.port = 2110;
    w.form.actionPort->trigger();
    QCOMPARE(w.form.connectionChoice().port, quint16(2110));
    QVERIFY(w.reports.isEmpty());
}

void tst_ConnectionMenu::choiceOnTheWire_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("firstBytes"); // what the client sends first, unasked
    QTest::newRow("plain") << "actionPlain" << QByteArray();
    QTest::newRow("POP3S") << "actionPop3s" << QByteArray("\x16\x03"); // a TLS ClientHello
    QTest::newRow("STLS") << "actionStls" << QByteArray("STLS\r\n");
}

void tst_ConnectionMenu::choiceOnTheWire()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, firstBytes);
    ScriptedServer server;
    QVERIFY(server.listenReady({}));
    Window w;
    w.form.findChild<QAction *>(mode)->trigger();
    w.connectTo(server.port());
    QVERIFY(server.waitForConnection());
    if (firstBytes.isEmpty()) {
        QTRY_VERIFY(w.record().contains("+OK ready\r\n"));
        QCOMPARE(server.received(), QByteArray());
    } else {
        QVERIFY(server.waitForReceived(firstBytes));
        QVERIFY(server.received().startsWith(firstBytes));
    }
}

void tst_ConnectionMenu::changeWhileConnected()
{
    ScriptedServer server;
    QVERIFY(server.listenReady());
    Window w;
    QVERIFY(w.connectedTo(server.port()));

    // Another mode on the same port: refused like another port, and nothing goes out.
    w.form.actionStls->trigger();
    w.form.btnConnect->click();
    QCOMPARE(w.reports,
        QStringList { QStringLiteral("Нельзя сменить режим шифрования при активном соединении.") });
    w.port = server.port() == 65535 ? 65534 : server.port() + 1;
    w.form.actionPort->trigger();
    w.form.btnConnect->click();
    QCOMPARE(w.reports.last(), QStringLiteral("Нельзя сменить порт при активном соединении."));
    QCOMPARE(server.received(), QByteArray());

    // Once the server has closed, the next Connect takes the new choice.
    w.port = server.port();
    w.form.actionPort->trigger();
    w.form.btnLogOutClick();
    QVERIFY(server.waitForClientClosed());
    QTRY_VERIFY(!w.form.session().socket().isActive());
    w.form.btnConnect->click();
    QVERIFY(server.waitForConnections(2));
    QVERIFY(server.waitForReceived("STLS\r\n"));
    QCOMPARE(w.reports.size(), 2);
}

void tst_ConnectionMenu::tlsRuleFollowsTheChoiceOnceClosed_data()
{
    QTest::addColumn<QString>("modeAfter");
    QTest::addColumn<bool>("refused"); // Login reports that nothing goes out before TLS
    QTest::newRow("POP3S kept") << "actionPop3s" << true;
    QTest::newRow("STLS chosen") << "actionStls" << true;
    QTest::newRow("plain chosen") << "actionPlain" << false;
}

// A POP3S connection that ended (the peer speaks no TLS, so the handshake fails), then a mode
// chosen and Login without Connect: with no connection, the rule for what may go out is the
// chosen mode's, not the ended connection's.
void tst_ConnectionMenu::tlsRuleFollowsTheChoiceOnceClosed()
{
    QFETCH(QString, modeAfter);
    QFETCH(bool, refused);
    ScriptedServer server;
    QVERIFY(server.listenReady({}));
    Window w;
    w.form.actionPop3s->trigger();
    w.connectTo(server.port());
    QTRY_COMPARE(w.reports.size(), 1);
    QTRY_VERIFY(!w.form.session().socket().isActive());

    w.form.findChild<QAction *>(modeAfter)->trigger();
    w.form.btnLogin->click();
    QVERIFY(w.record().contains("USER "));
    if (refused) {
        QCOMPARE(w.reports.size(), 2);
        QVERIFY2(w.reports.last().contains(QStringLiteral("(TLS)")), qPrintable(w.reports.last()));
    } else {
        // As in clear with no connection: the commands are logged, nothing goes out, no report.
        QVERIFY2(w.reports.size() == 1, qPrintable(w.reports.join(u'\n')));
        QVERIFY(w.record().contains("PASS ********"));
    }
    QVERIFY(!server.received().contains("USER"));
}

void tst_ConnectionMenu::commandThroughTheMenu()
{
    ScriptedServer server;
    QVERIFY(server.listenReady());
    Window w;
    QVERIFY(w.connectedTo(server.port()));

    w.commands = { { QStringLiteral("STAT"), false }, { QStringLiteral("PASS тайна"), true },
        { QStringLiteral("NOOP"), false }, { QStringLiteral("STAT"), false } };
    for (int i = 0; i < 4; ++i)
        w.form.actionCommand->trigger();
    w.form.actionCommand->trigger(); // cancelled: nothing sent
    QVERIFY(server.waitForReceived("NOOP\r\nSTAT\r\n"));
    // Sent in Windows-1251 as typed; shown masked.
    QCOMPARE(
        server.received(), QByteArray("STAT\r\nPASS \xF2\xE0\xE9\xED\xE0\r\nNOOP\r\nSTAT\r\n"));
    QVERIFY(w.record().contains("\r\nPASS ********\r\n"));
    QVERIFY(!w.record().contains("\xF2\xE0\xE9\xED\xE0"));
    // This run's commands are offered, newest first, once each; the hidden one never.
    QCOMPARE(w.histories,
        (QList<QStringList> { {}, { QStringLiteral("STAT") }, { QStringLiteral("STAT") },
            { QStringLiteral("NOOP"), QStringLiteral("STAT") },
            { QStringLiteral("STAT"), QStringLiteral("NOOP") } }));
    QVERIFY(w.reports.isEmpty());
}

void tst_ConnectionMenu::commandDialog_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("alwaysHidden"); // a line of a hidden sign-in
    QTest::addColumn<bool>("hidden");
    QTest::newRow("PASS") << "PASS secret" << false << true;
    QTest::newRow("pass, lower case") << "pass secret" << false << true;
    QTest::newRow("AuTh") << "AuTh PLAIN AGFsaWNl" << false << true;
    QTest::newRow("APOP") << "APOP alice c4c9334bac560ecc979e58001b3e22fb" << false << true;
    QTest::newRow("CAPA") << "CAPA" << false << false;
    QTest::newRow("continuation of a hidden AUTH") << "AGFsaWNl" << true << true;
}

void tst_ConnectionMenu::commandDialog()
{
    QFETCH(QString, typed);
    QFETCH(bool, alwaysHidden);
    QFETCH(bool, hidden);
    CommandDialog dialog({ QStringLiteral("UIDL"), QStringLiteral("STAT") }, alwaysHidden);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.field()->count(), 2);
    QCOMPARE(dialog.field()->itemText(0), QStringLiteral("UIDL"));
    QCOMPARE(dialog.text(), QString());
    QCOMPARE(dialog.hideInTranscript(), alwaysHidden);
    QCOMPARE(dialog.hideBox()->isEnabled(), !alwaysHidden); // fixed on: it cannot be unticked
    QTest::keyClicks(dialog.field()->lineEdit(), typed);
    QCOMPARE(dialog.text(), typed);
    QCOMPARE(dialog.hideInTranscript(), hidden);

    // A line break cannot be pasted into it.
    QGuiApplication::clipboard()->setText(QStringLiteral("\r\nDELE 1"));
    dialog.field()->lineEdit()->paste();
    QVERIFY(!dialog.text().contains(u'\n'));
    QVERIFY(!dialog.text().contains(u'\r'));
}

void tst_ConnectionMenu::signInMenu()
{
    Window w;
    QVERIFY(w.form.menuConnection->actions().contains(w.form.menuSignIn->menuAction()));
    QStringList items;
    for (QAction *action : w.form.menuSignIn->actions())
        if (!action->isSeparator())
            items.append(action->text());
    QCOMPARE(items,
        (QStringList { "USER/PASS", "APOP", "AUTH PLAIN", "AUTH LOGIN", "AUTH CRAM-MD5",
            "AUTH SCRAM-SHA-1", "AUTH SCRAM-SHA-256", "AUTH XOAUTH2", "AUTH OAUTHBEARER",
            "AUTH EXTERNAL", "AUTH SCRAM-SHA-1-PLUS", "AUTH SCRAM-SHA-256-PLUS", "AUTH NTLM",
            "AUTH GSSAPI", "Первый ответ сразу с AUTH" }));
    // Nothing chosen: USER/PASS, and the one-line form ready for the methods that have it.
    QCOMPARE(w.form.signInChoice().method, signin::Method::UserPass);
    QVERIFY(w.form.signInActions.first()->isChecked());
    QVERIFY(w.form.signInActions.first()->actionGroup()->isExclusive());
    QVERIFY(w.form.actionInitialResponse->isChecked());
    QVERIFY(!w.form.actionInitialResponse->isEnabled());

    for (qsizetype i = 0; i < w.form.signInActions.size(); ++i) {
        const signin::Method method = signin::AllMethods[i];
        w.form.signInActions[i]->trigger();
        QCOMPARE(w.form.signInActions[i]->text(), signin::title(method));
        QCOMPARE(w.form.signInChoice().method, method);
        QCOMPARE(w.form.actionInitialResponse->isEnabled(), signin::allowsInitialResponse(method));
        QCOMPARE(std::count_if(w.form.signInActions.cbegin(), w.form.signInActions.cend(),
                     [](QAction *a) { return a->isChecked(); }),
            1);
    }
    w.form.actionInitialResponse->trigger();
    QVERIFY(!w.form.signInChoice().initialResponse);
}

// The last CAPA of this connection marks the methods its SASL line lists, the greeting's stamp
// marks APOP; an unmarked method can still be chosen, and a new connection forgets the marks.
void tst_ConnectionMenu::offersMarked()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setGreeting("+OK ready <1896.697170952@dbc.mtview.ca.us>\r\n");
    server.setReplier([](const QByteArray &line) -> QByteArray {
        if (line == "CAPA")
            return "+OK\r\nTOP\r\nUSER\r\nSASL PLAIN scram-sha-256 XOAUTH2\r\n.\r\n";
        if (line == "AUTH CRAM-MD5")
            return "-ERR [AUTH] Unsupported authentication mechanism.\r\n";
        return ScriptedServer::pop3Replier(line);
    });
    Window w;
    auto marked = [&] {
        QStringList titles;
        for (QAction *action : std::as_const(w.form.signInActions))
            if (action->text().endsWith(TForm1::offeredMark()))
                titles.append(action->text().chopped(TForm1::offeredMark().size()));
        return titles;
    };
    w.connectTo(server.port());
    QTRY_COMPARE(marked(), QStringList { "APOP" });
    w.form.actionCapa->trigger();
    QVERIFY(server.waitForReceived("CAPA\r\n"));
    QTRY_COMPARE(
        marked(), (QStringList { "APOP", "AUTH PLAIN", "AUTH SCRAM-SHA-256", "AUTH XOAUTH2" }));
    QVERIFY(w.record().contains("\r\nCAPA\r\n" + cp1251Replies() + "\r\n+OK\r\nTOP\r\n"));
    // The marks only say what the server offers: the choice stays with the user.
    w.form.signInActions[4]->trigger(); // AUTH CRAM-MD5
    QCOMPARE(w.form.signInChoice().method, signin::Method::CramMd5);
    w.form.btnLogin->click();
    QVERIFY(server.waitForReceived("CAPA\r\nAUTH CRAM-MD5\r\n"));
    QTRY_COMPARE(w.reports.size(), 1);
    QCOMPARE(w.reports[0],
        QStringLiteral("Сервер отказал во входе (AUTH CRAM-MD5): «-ERR [AUTH] Unsupported "
                       "authentication mechanism.»."));
    QVERIFY(!w.form.btnList->isEnabled());

    // Another connection: nothing known until its own greeting and CAPA.
    w.form.btnLogOutClick();
    QVERIFY(server.waitForClientClosed());
    QTRY_VERIFY(!w.form.session().socket().isActive());
    server.setGreeting("+OK ready\r\n");
    w.form.btnConnect->click();
    QVERIFY(server.waitForConnections(2));
    QTRY_VERIFY(w.record().endsWith("+OK ready\r\n\r\n"));
    QCOMPARE(marked(), QStringList());
}

void tst_ConnectionMenu::secretsNeverShown_data()
{
    // Login with a method from "Способ входа" (none: no Login), the server's replies to its
    // lines; then commands typed by hand, one after another once the server's reply to the one
    // before is in, and the server's replies to them.
    QTest::addColumn<QString>("login");
    QTest::addColumn<bool>("oneLine");
    QTest::addColumn<QList<QByteArray>>("loginReplies");
    QTest::addColumn<Typed>("typed");
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<QList<QByteArray>>("shown"); // lines the transcript must hold, in order
    QTest::addColumn<QList<QByteArray>>("secrets"); // sent, and found nowhere the program writes
    QTest::addColumn<QStringList>("history"); // offered at the end, newest first
    QTest::addColumn<QList<bool>>("forced"); // hiding fixed on, call by call

    using T = Typed;
    using B = QList<QByteArray>;
    using F = QList<bool>;
    const QString plain = QStringLiteral("AGFsaWNlAHJhYmJpdC1ob2xl"); // NUL alice NUL rabbit-hole
    const QByteArray plainBytes = plain.toLatin1();
    const T stat { { "STAT", false } };
    auto byHand = [](const char *name) -> QTestData & {
        return QTest::newRow(name) << QString() << false << B {};
    };
    auto byLogin
        = [](const char *name, const char *method, bool oneLine, const B &replies) -> QTestData & {
        return QTest::newRow(name) << QString::fromLatin1(method) << oneLine << replies;
    };

    byHand("PASS") << T { { "USER alice", false }, { "PASS rabbit-hole", true }, { "STAT", false } }
                   << B { "+OK", "+OK", "+OK 0 0" } << B { "USER alice", "PASS ********", "STAT" }
                   << B { "rabbit-hole" } << QStringList { "STAT", "USER alice" }
                   << F { false, false, false, false };
    byHand("AUTH with initial response")
        << T { { "AUTH PLAIN " + plain, true }, { "STAT", false } } << B { "+OK", "+OK 0 0" }
        << B { "AUTH ********", "STAT" } << B { plainBytes, "PLAIN" } << QStringList { "STAT" }
        << F { false, false, false };
    // The continuation is one word: shown as the mask alone, not as itself and a mask.
    byHand("AUTH, then the continuation")
        << T { { "AUTH PLAIN", true }, { plain, false }, { "STAT", false } }
        << B { "+ ", "+OK", "+OK 0 0" } << B { "AUTH ********", "********", "STAT" }
        << B { plainBytes } << QStringList { "STAT" } << F { false, true, false, false };
    byHand("AUTH LOGIN, two continuations")
        << T { { "AUTH LOGIN", true }, { "YWxpY2U=", false }, { "cmFiYml0LWhvbGU=", false },
               { "STAT", false } }
        << B { "+ VXNlcm5hbWU6", "+ UGFzc3dvcmQ6", "+OK", "+OK 0 0" }
        << B { "AUTH ********", "********", "********", "STAT" }
        << B { "YWxpY2U=", "cmFiYml0LWhvbGU=" } << QStringList { "STAT" }
        << F { false, true, true, false, false };
    // Some servers glue the challenge to the "+": still a continuation, so the password that
    // answers it stays hidden.
    byHand("AUTH LOGIN, continuations without a space")
        << T { { "AUTH LOGIN", true }, { "YWxpY2U=", false }, { "cmFiYml0LWhvbGU=", false },
               { "STAT", false } }
        << B { "+VXNlcm5hbWU6", "+UGFzc3dvcmQ6", "+OK", "+OK 0 0" }
        << B { "AUTH ********", "********", "********", "STAT" }
        << B { "YWxpY2U=", "cmFiYml0LWhvbGU=" } << QStringList { "STAT" }
        << F { false, true, true, false, false };
    // A bare "+" asks for the next line as "+ " does.
    byHand("AUTH, bare continuation")
        << T { { "AUTH XOAUTH2", true }, { "dXNlcj1hbGljZQFhdXRoPUJlYXJlciB0b2tlbgEB", false },
               { "STAT", false } }
        << B { "+", "+OK", "+OK 0 0" } << B { "AUTH ********", "********", "STAT" }
        << B { "dXNlcj1hbGljZQFhdXRoPUJlYXJlciB0b2tlbgEB" } << QStringList { "STAT" }
        << F { false, true, false, false };
    // The server's refusal ends the sign-in: what follows is shown and offered again.
    byHand("AUTH refused") << T { { "AUTH PLAIN", true }, { "STAT", false } }
                           << B { "-ERR no", "+OK 0 0" } << B { "AUTH ********", "STAT" }
                           << B { "PLAIN" } << QStringList { "STAT" } << F { false, false, false };
    byHand("APOP") << T { { "APOP alice c4c9334bac560ecc979e58001b3e22fb", true } } << B { "+OK" }
                   << B { "APOP ********" } << B { "c4c9334bac560ecc979e58001b3e22fb", "alice" }
                   << QStringList {} << F { false, false };
    byHand("a word alone") << T { { plain, true } } << B { "-ERR what" } << B { "********" }
                           << B { plainBytes } << QStringList {} << F { false, false };

    // The same lines when Login sends them. The greeting carries the stamp of RFC 1939 §7.
    byLogin("Login: USER/PASS", "USER/PASS", true, { "+OK", "+OK" })
        << stat << B { "+OK 0 0" } << B { "USER alice", "PASS ********", "STAT" }
        << B { "rabbit-hole" } << QStringList { "STAT" } << F { false, false };
    byLogin("Login: APOP", "APOP", true, { "+OK" })
        << stat << B { "+OK 0 0" } << B { "APOP ********", "STAT" } << B { "APOP alice ", "alice" }
        << QStringList { "STAT" } << F { false, false };
    byLogin("Login: AUTH PLAIN, one line", "AUTH PLAIN", true, { "+OK" })
        << stat << B { "+OK 0 0" } << B { "AUTH ********", "STAT" } << B { plainBytes }
        << QStringList { "STAT" } << F { false, false };
    byLogin("Login: AUTH PLAIN, two steps", "AUTH PLAIN", false, { "+ ", "+OK" })
        << stat << B { "+OK 0 0" } << B { "AUTH PLAIN", "********", "STAT" } << B { plainBytes }
        << QStringList { "STAT" } << F { false, false };
    // The user name is no secret; the password is.
    byLogin("Login: AUTH LOGIN, two steps", "AUTH LOGIN", false,
        { "+ VXNlcm5hbWU6", "+ UGFzc3dvcmQ6", "+OK" })
        << stat << B { "+OK 0 0" } << B { "AUTH LOGIN", "YWxpY2U=", "********", "STAT" }
        << B { "cmFiYml0LWhvbGU=" } << QStringList { "STAT" } << F { false, false };
    // RFC 2195's challenge; the answer holds the name and the digest.
    byLogin("Login: AUTH CRAM-MD5", "AUTH CRAM-MD5", true,
        { "+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+", "+OK" })
        << stat << B { "+OK 0 0" } << B { "AUTH CRAM-MD5", "********", "STAT" } << B { "YWxpY2Ug" }
        << QStringList { "STAT" } << F { false, false };
    byLogin("Login: AUTH XOAUTH2, one line", "AUTH XOAUTH2", true, { "+OK" })
        << stat << B { "+OK 0 0" } << B { "AUTH ********", "STAT" }
        << B { "dXNlcj1hbGljZQFhdXRoPUJlYXJlciByYWJiaXQtaG9sZQEB" } << QStringList { "STAT" }
        << F { false, false };
    byLogin("Login: AUTH OAUTHBEARER, two steps", "AUTH OAUTHBEARER", false, { "+ ", "+OK" })
        << stat << B { "+OK 0 0" } << B { "AUTH OAUTHBEARER", "********", "STAT" }
        << B { "bixhPWFsaWNlLAFob3N0PTEyNy4wLjAuMQFwb3J0" } << QStringList { "STAT" }
        << F { false, false };
}

// Everything the program writes of a session: the transcript, the file it saves, the selection
// saved as a letter, and the list the command dialog offers.
void tst_ConnectionMenu::secretsNeverShown()
{
    QFETCH(QString, login);
    QFETCH(bool, oneLine);
    QFETCH(QList<QByteArray>, loginReplies);
    QFETCH(Typed, typed);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QList<QByteArray>, shown);
    QFETCH(QList<QByteArray>, secrets);
    QFETCH(QStringList, history);
    QFETCH(QList<bool>, forced);

    ScriptedServer server;
    QVERIFY(server.listen());
    server.setGreeting("+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n");
    QList<QByteArray> answers = loginReplies + replies;
    server.setReplier([&](const QByteArray &) -> QByteArray {
        return answers.isEmpty() ? QByteArray() : answers.takeFirst() + "\r\n";
    });
    server.setCloseOnQuit(false);
    Window w;
    w.connectTo(server.port());
    QTRY_VERIFY(w.record().contains("<1896.697170952@dbc.mtview.ca.us>\r\n"));

    if (!login.isEmpty()) {
        const auto *chosen
            = std::find_if(std::begin(signin::AllMethods), std::end(signin::AllMethods),
                [&](signin::Method m) { return signin::title(m) == login; });
        QVERIFY(chosen != std::end(signin::AllMethods));
        w.form.signInActions[chosen - std::begin(signin::AllMethods)]->trigger();
        w.form.actionInitialResponse->setChecked(oneLine);
        w.form.edLogin->setText(QStringLiteral("alice"));
        w.form.edPassword->setText(QStringLiteral("rabbit-hole"));
        w.form.btnLogin->click();
        QTRY_VERIFY(answers.size() == replies.size()
            && w.record().endsWith(loginReplies.last() + "\r\n\r\n"));
        QVERIFY(!w.form.session().signingIn());
        QVERIFY(w.form.btnList->isEnabled());
    }
    for (qsizetype i = 0; i < typed.size(); ++i) {
        const QByteArray wire = server.received() + cp1251::encode(typed[i].first) + "\r\n";
        w.commands = { typed[i] };
        w.form.actionCommand->trigger();
        QVERIFY(server.waitForReceived(wire));
        QTRY_VERIFY(w.record().endsWith(replies[i] + "\r\n\r\n"));
        QCOMPARE(server.received(), wire); // sent as typed
    }
    w.form.actionCommand->trigger(); // cancelled: only shows what it offers
    QCOMPARE(w.histories.last(), history);
    QCOMPARE(w.forcedHidden, forced);

    const QByteArray record = w.record();
    qsizetype at = 0;
    for (const QByteArray &line : shown) {
        at = record.indexOf("\r\n" + line + "\r\n", at);
        QVERIFY2(at >= 0, (line + " not in order in:\n" + record).constData());
        ++at;
    }
    QTemporaryDir dir;
    w.savePath = dir.filePath(QStringLiteral("record.txt"));
    w.form.findChild<QAction *>(QStringLiteral("N2"))->trigger();
    w.form.Memo1->selectAll();
    w.savePath = dir.filePath(QStringLiteral("letter.eml"));
    w.form.findChild<QAction *>(QStringLiteral("N5"))->trigger();
    QFile saved(dir.filePath(QStringLiteral("record.txt")));
    QFile letter(dir.filePath(QStringLiteral("letter.eml")));
    QVERIFY(saved.open(QIODevice::ReadOnly) && letter.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), record);
    QCOMPARE(letter.readAll(), record + "\r\n");
    for (const QByteArray &secret : secrets) {
        QVERIFY2(server.received().contains(secret), secret.constData()); // it did go out
        QVERIFY2(!record.contains(secret), record.constData());
        for (const QStringList &offered : std::as_const(w.histories))
            for (const QString &item : offered)
                QVERIFY2(!item.toLatin1().contains(secret), qPrintable(item));
    }
    QVERIFY(w.reports.isEmpty());
}

QTEST_MAIN(tst_ConnectionMenu)
#include "tst_connection_menu.moc"
