#include "Main.h"
#include "command_dialog.h"
#include "scripted_server.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>

// The connection menu: where it is, what it offers, and that its choices reach the wire at the
// next Connect.

namespace {

struct Window {
    TForm1 form;
    QStringList reports;
    int port = 0; // what "Порт..." answers
    QList<QStringList> histories; // what "Команда..." was offered, call by call
    QList<std::pair<QString, bool>> commands; // what "Команда..." answers, in turn

    explicit Window(quint16 plainPort = 1)
        : form(options(plainPort))
    {
        TForm1::FileDialogs files = TForm1::standardFileDialogs();
        files.showError
            = [this](QWidget *, const QString &, const QString &text) { reports.append(text); };
        form.setFileDialogs(files);
        TForm1::ConnectionDialogs dialogs;
        dialogs.askPort = [this](QWidget *, int) { return port; };
        dialogs.askCommand
            = [this](QWidget *, const QStringList &history, QString *text, bool *hide) {
                  histories.append(history);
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
};

void tst_ConnectionMenu::placeAndDefaults()
{
    Window w;
    QStringList titles;
    for (QAction *action : w.form.MainMenu1->actions())
        titles.append(action->text());
    QCOMPARE(
        titles.mid(0, 2), (QStringList { QStringLiteral("Файл"), QStringLiteral("Соединение") }));
    QCOMPARE(titles.size(), 3); // then "Справка"
    QCOMPARE(w.form.MainMenu1->actions().at(1)->menu(), w.form.menuConnection);

    QStringList items;
    for (QAction *action : w.form.menuConnection->actions())
        if (!action->isSeparator())
            items.append(action->text());
    QCOMPARE(items,
        (QStringList { QStringLiteral("Без шифрования (порт 110)"),
            QStringLiteral("POP3S: TLS сразу (порт 995)"),
            QStringLiteral("STLS: TLS после приветствия (порт 110)"), QStringLiteral("Порт..."),
            QStringLiteral("Проверять сертификат сервера"), QStringLiteral("Команда..."),
            QStringLiteral("Вход через OAuth2...") }));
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
    QVERIFY(server.listen());
    server.setGreeting("+OK ready\r\n");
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
    QVERIFY(server.listen());
    server.setGreeting("+OK ready\r\n");
    server.setReplier(&ScriptedServer::pop3Replier);
    Window w;
    w.connectTo(server.port());
    QTRY_VERIFY(w.record().contains("+OK ready\r\n"));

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
    QVERIFY(server.listen());
    server.setGreeting("+OK ready\r\n");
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
    QVERIFY(server.listen());
    server.setGreeting("+OK ready\r\n");
    server.setReplier(&ScriptedServer::pop3Replier);
    Window w;
    w.connectTo(server.port());
    QTRY_VERIFY(w.record().contains("+OK ready\r\n"));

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
    QTest::addColumn<bool>("hidden");
    QTest::newRow("PASS") << "PASS secret" << true;
    QTest::newRow("pass, lower case") << "pass secret" << true;
    QTest::newRow("AuTh") << "AuTh PLAIN AGFsaWNl" << true;
    QTest::newRow("APOP") << "APOP alice 0123abcd" << false;
    QTest::newRow("CAPA") << "CAPA" << false;
}

void tst_ConnectionMenu::commandDialog()
{
    QFETCH(QString, typed);
    QFETCH(bool, hidden);
    CommandDialog dialog({ QStringLiteral("UIDL"), QStringLiteral("STAT") });
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.field()->count(), 2);
    QCOMPARE(dialog.field()->itemText(0), QStringLiteral("UIDL"));
    QCOMPARE(dialog.text(), QString());
    QVERIFY(!dialog.hideInTranscript());
    QTest::keyClicks(dialog.field()->lineEdit(), typed);
    QCOMPARE(dialog.text(), typed);
    QCOMPARE(dialog.hideInTranscript(), hidden);

    // A line break cannot be pasted into it.
    QGuiApplication::clipboard()->setText(QStringLiteral("\r\nDELE 1"));
    dialog.field()->lineEdit()->paste();
    QVERIFY(!dialog.text().contains(u'\n'));
    QVERIFY(!dialog.text().contains(u'\r'));
}

QTEST_MAIN(tst_ConnectionMenu)
#include "tst_connection_menu.moc"
