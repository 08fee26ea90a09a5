#include "Main.h"
#include "cp1251.h"
#include "scripted_server.h"
#include "server_info_dialog.h"
#include "server_report.h"
#include "transcript_memo.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

// "Вид" in the window: the server report's dialog (its CAPA button and copy) and the message
// numbers taken from the reply to LIST, against a scripted server.

namespace {

// The window, shown, on a scripted server, with the short login wait.
struct Window {
    ScriptedServer server;
    std::unique_ptr<TForm1> form;

    explicit Window(ScriptedServer::Replier replier)
    {
        if (!server.listenReady(std::move(replier)))
            qFatal("the scripted server cannot listen");
        Pop3Session::Options options;
        options.port = server.port();
        options.loginWaitSteps = 1;
        options.loginWaitStepMs = 10;
        form = std::make_unique<TForm1>(options);
        form->show();
        if (!QTest::qWaitForWindowExposed(form.get()))
            qFatal("the window was never exposed");
    }
    QByteArray transcript() const { return form->Memo1->transcript()->bytes(); }
    bool connect()
    {
        form->edPOPServer->setText(QStringLiteral("127.0.0.1"));
        QTest::mouseClick(form->btnConnect, Qt::LeftButton);
        return QTest::qWaitFor([&] { return transcript().contains("+OK ready"); });
    }
    bool connectAndLogIn()
    {
        if (!connect())
            return false;
        QTest::mouseClick(form->btnLogin, Qt::LeftButton);
        return QTest::qWaitFor([&] { return transcript().contains("+OK logged in"); });
    }
};

// The reply to LIST for messages 1 .. count, each line padded to `width` bytes with extra words.
QByteArray listReply(int count, int width = 0)
{
    QByteArray reply = "+OK\r\n";
    reply.reserve(qsizetype(count) * std::max(12, width + 2) + 8);
    for (int n = 1; n <= count; ++n) {
        const qsizetype start = reply.size();
        reply += QByteArray::number(n);
        reply += " 100";
        if (reply.size() - start < width)
            reply += ' ' + QByteArray(width - (reply.size() - start) - 1, 'x');
        reply += "\r\n";
    }
    return reply + ".\r\n";
}

// `bytes` cut before each of `at`.
QList<QByteArray> cut(const QByteArray &bytes, const QList<qsizetype> &at)
{
    QList<QByteArray> pieces;
    qsizetype from = 0;
    for (const qsizetype to : at) {
        pieces.append(bytes.mid(from, to - from));
        from = to;
    }
    pieces.append(bytes.mid(from));
    return pieces;
}

} // namespace

class tst_ServerInfoWindow : public QObject {
    Q_OBJECT
private slots:
    void reportCapaAndCopy();
    void numbersFromList_data();
    void numbersFromList();
};

// The dialog shows the report of this connection; its CAPA button sends CAPA as a command of
// the transcript, the report follows the reply, and "Копировать" copies what it shows.
void tst_ServerInfoWindow::reportCapaAndCopy()
{
    Window w([](const QByteArray &line) -> QByteArray {
        if (line == "CAPA")
            return "+OK\r\nTOP\r\nPIPELINING\r\n.\r\n";
        return ScriptedServer::pop3Replier(line);
    });
    TForm1 &f = *w.form;
    QVERIFY(w.connect());
    QVERIFY(!f.actionListNumbers->isChecked());
    f.actionServerInfo->trigger();
    ServerInfoDialog *dialog = f.serverInfoDialog();
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QTRY_VERIFY(dialog->report().contains(QStringLiteral("Приветствие: +OK ready")));
    QVERIFY(dialog->report().contains(QStringLiteral("до TLS: не запрашивались")));

    const QByteArray before = w.transcript();
    QTest::mouseClick(dialog->capaButton, Qt::LeftButton);
    QVERIFY(w.server.waitForReceived("CAPA\r\n"));
    QTRY_VERIFY(w.transcript().endsWith("PIPELINING\r\n.\r\n\r\n"));
    QCOMPARE(w.transcript().mid(before.size()),
        "\r\n" + cp1251::encode(QStringLiteral("Передаю команду:")) + "\r\nCAPA\r\n"
            + cp1251::encode(QStringLiteral("POP3-сервер отвечает:"))
            + "\r\n+OK\r\nTOP\r\nPIPELINING\r\n.\r\n\r\n");
    QTRY_VERIFY(dialog->report().contains(QStringLiteral("команды можно слать")));
    QCOMPARE(dialog->report(),
        server_report::build(f.session().serverFacts(), f.session().timings().lines()));
    QVERIFY(dialog->report().contains(QStringLiteral("CAPA: в ")));

    QApplication::clipboard()->clear();
    QTest::mouseClick(dialog->copyButton, Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), dialog->report());
}

void tst_ServerInfoWindow::numbersFromList_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<bool>("fromList");
    // Below 0: as many as the line rule gives, LineCount - 1, and more than -count unless that
    // is 1 (the extra numbers the line rule offers for what the reply lists).
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");

    const QByteArray three = "+OK 3 messages\r\n1 120\r\n2 200\r\n3 300\r\n.\r\n";
    const QList<QByteArray> split = cut(three, { 18, 25, 36 });
    QTest::newRow("split over reads, from LIST") << split << true << 3 << "1"
                                                 << "3";
    QTest::newRow("split over reads, the line rule") << split << false << -3 << "1"
                                                     << "";
    const QList<QByteArray> wide { listReply(3, 900) };
    QTest::newRow("lines wider than the pane, from LIST") << wide << true << 3 << "1"
                                                          << "3";
    QTest::newRow("lines wider than the pane, the line rule") << wide << false << -3 << "1"
                                                              << "";
    const QList<QByteArray> gaps { "+OK\r\n1 10\r\n2 10\r\n5 10\r\n6 10\r\n9 10\r\n.\r\n" };
    QTest::newRow("numbers with gaps, from LIST") << gaps << true << 5 << "1"
                                                  << "9";
    const QList<QByteArray> million { listReply(1000000) };
    QTest::newRow("a million, from LIST") << million << true << 1000000 << "1"
                                          << "1000000";
    QTest::newRow("a million, the line rule") << million << false << -1 << "1"
                                              << "";
}

// "обработать список" with "Номера из ответа LIST" on offers the numbers the reply lists,
// however it arrived and however its lines are shown; off, the line rule as always.
void tst_ServerInfoWindow::numbersFromList()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(bool, fromList);
    QFETCH(int, count);
    QFETCH(QString, first);
    QFETCH(QString, last);
    Window w([](const QByteArray &line) {
        return line == "LIST" ? QByteArray() : ScriptedServer::pop3Replier(line);
    });
    TForm1 &f = *w.form;
    f.actionListNumbers->setChecked(fromList);
    QVERIFY(w.connectAndLogIn());
    QTest::mouseClick(f.btnList, Qt::LeftButton);
    QVERIFY(w.server.waitForReceived("LIST\r\n"));
    for (const QByteArray &read : reads) {
        w.server.send(read);
        // Each piece is taken in a read of its own.
        QTRY_VERIFY_WITH_TIMEOUT(w.transcript().contains(read.right(64)), 60000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(f.session().listNumbers().done(), 60000);
    QTest::mouseClick(f.Button1, Qt::LeftButton);

    if (count < 0) {
        const int listed = -count;
        count = f.session().LineCount() - 1;
        QVERIFY(listed == 1 || count > listed);
        last = QString::number(count);
    }
    QCOMPARE(f.cbMailes->count(), count);
    QCOMPARE(f.cbMailes->itemText(0), first);
    QCOMPARE(f.cbMailes->itemText(count - 1), last);
    QCOMPARE(f.cbMailes->currentText(), first);
    QVERIFY(f.btnTop->isEnabled());
}

QTEST_MAIN(tst_ServerInfoWindow)
#include "tst_server_info_window.moc"
