/*
 * Drives the program's main window against a scripted POP3 server to test the table of reply
 * timings, the progress label and the saving of timings as CSV. A server must be listening before
 * its Window is made, because the port goes into the session options. Window then shows the form
 * with its save and error dialogs replaced, and converse() clicks through a whole session. The
 * tests read the results from the session, the record, the server and the widgets, and check that
 * showing timings changes neither the traffic nor the layout.
 */
#include "Main.h"
#include "reply_timings_view.h"
#include "scripted_server.h"
#include "transcript_memo.h"

#include <QAction>
#include <QComboBox>
#include <QDockWidget>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>

namespace {

// The port is the one the test's server listens on; the login wait is cut to a single step of 10
// ms.
Pop3Session::Options sessionOptions(quint16 port)
{
    Pop3Session::Options options;
    options.port = port;
    options.loginWaitSteps = 1;
    options.loginWaitStepMs = 10;
    return options;
}

// A shown window whose save dialog answers with `saveName` in a folder of its own.
struct Window {
    TForm1 form;
    QTemporaryDir dir;
    QString saveName;
    QStringList filters;
    QStringList errors;

    // The standard dialogs are taken first and two of them replaced, so the others keep their
    // usual behaviour.
    explicit Window(quint16 port)
        : form(sessionOptions(port))
    {
        TForm1::FileDialogs d = TForm1::standardFileDialogs();
        // The callbacks hold a pointer to this Window, which therefore has to stay in place as
        // long as the form may call them. An empty saveName returns an empty path, as a cancelled
        // dialog does.
        d.saveFileName = [this](QWidget *, const QString &filter, int *entry) {
            filters.append(filter);
            *entry = 1;
            return saveName.isEmpty() ? QString() : dir.filePath(saveName);
        };
        // Errors are collected instead of shown, as a modal box would stop the test; savedAsCsv
        // checks that there were none.
        d.showError
            = [this](QWidget *, const QString &, const QString &text) { errors.append(text); };
        form.setFileDialogs(d);
        // A failed QVERIFY here would return from the constructor alone and the test would run on,
        // so a window that never appears ends the program.
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            qFatal("the window was never exposed");
    }

    ReplyTimingsView &timings() { return *form.replyTimings(); }
    QByteArray transcript() { return form.Memo1->transcript()->bytes(); }
    const ReplyTimings &rows() { return form.session().timings(); }

    // Connect, Login, List, the selector, Mail: each waits for its reply's end.
    bool converse()
    {
        // keyClicks adds to what a field holds, so this expects a fresh window and is called once
        // for each.
        QTest::keyClicks(form.edPOPServer, QStringLiteral("127.0.0.1"));
        QTest::keyClicks(form.edLogin, QStringLiteral("alice"));
        QTest::keyClicks(form.edPassword, QStringLiteral("s3cr#t"));
        // Each but the selector's fill sends a command and waits for its reply's end.
        for (QPushButton *button :
            { form.btnConnect, form.btnLogin, form.btnList, form.Button1, form.btnMail }) {
            // The count is taken before the click, so that the finished row of an earlier command
            // can't pass for this reply.
            const qsizetype before = rows().rows().size();
            QTest::mouseClick(button, Qt::LeftButton);
            if (button == form.Button1)
                continue;
            // The size is compared first, which also ensures that constLast() has a row to return.
            // On a timeout the caller gets false and fails its own check.
            if (!QTest::qWaitFor([&] {
                    return rows().rows().size() > before && !rows().rows().constLast().open();
                }))
                return false;
        }
        return true;
    }
};

// With its line break the line is 1024 bytes, so 1024 of them make exactly one MiB.
QByteArray slowLine() { return QByteArray(1022, 'x') + "\r\n"; }

} // namespace

class tst_ReplyTimingsWindow : public QObject {
    Q_OBJECT
private slots:
    void entries();
    void nothingChangesOnTheWireOrInTheRecord();
    void progressOfASlowReply();
    void savedAsCsv();
};

void tst_ReplyTimingsWindow::entries()
{
    ScriptedServer server;
    QVERIFY(server.listenReady());
    Window w(server.port());
    // Both in "Вид", off; the save before the line above "Выход".
    const QList<QAction *> view
        = w.form.MainMenu1->findChild<QMenu *>(QStringLiteral("menuView"))->actions();
    QVERIFY(view.contains(w.timings().timingsAction()));
    QVERIFY(view.contains(w.timings().progressAction()));
    QCOMPARE(w.timings().timingsAction()->text(), QStringLiteral("Время ответов"));
    QVERIFY(w.timings().timingsAction()->isCheckable());
    QVERIFY(!w.timings().timingsAction()->isChecked());
    QVERIFY(!w.timings().progressAction()->isChecked());
    const QList<QAction *> file = w.form.N1->actions();
    // The entry's place is checked from here to the end of the menu: the save, a separator, then
    // N4 as the last entry.
    const qsizetype save = file.indexOf(w.form.actionSaveTimings);
    QCOMPARE(w.form.actionSaveTimings->text(), QStringLiteral("Сохранить время ответов..."));
    QVERIFY(file.at(save + 1)->isSeparator());
    QCOMPARE(file.at(save + 2), w.form.N4);
    QCOMPARE(file.constLast(), w.form.N4);
    QVERIFY(!w.timings().dock()->isVisible());

    // The table comes and goes beside the window; the panel and the pane stay as they are.
    const QRect panel = w.form.Panel1->geometry();
    const QRect pane = w.form.Memo1->geometry();
    w.timings().timingsAction()->trigger();
    QTRY_VERIFY(w.timings().dock()->isVisible());
    // A floating dock takes no room from the main window; a docked one would shrink the pane and
    // fail the geometry checks below.
    QVERIFY(w.timings().dock()->isFloating());
    QCOMPARE(w.form.Panel1->geometry(), panel);
    QCOMPARE(w.form.Memo1->geometry(), pane);
    w.timings().timingsAction()->trigger();
    QTRY_VERIFY(!w.timings().dock()->isVisible());
    QCOMPARE(w.form.Memo1->geometry(), pane);
    QCOMPARE(w.form.Panel1->geometry(), panel);
}

// The same conversation is held twice, once with both options off and once with both on, and the
// two are compared. Each run has a server of its own, so that received() holds the bytes of one
// conversation.
void tst_ReplyTimingsWindow::nothingChangesOnTheWireOrInTheRecord()
{
    ScriptedServer plainServer;
    QVERIFY(plainServer.listenReady());
    Window plain(plainServer.port());
    QVERIFY(plain.converse());

    ScriptedServer timedServer;
    QVERIFY(timedServer.listenReady());
    Window timed(timedServer.port());
    timed.timings().timingsAction()->trigger();
    timed.timings().progressAction()->trigger();
    QVERIFY(timed.converse());

    QCOMPARE(timed.transcript(), plain.transcript());
    QCOMPARE(timed.form.session().LineCount(), plain.form.session().LineCount());
    QCOMPARE(timedServer.received(), plainServer.received());
    QCOMPARE(timed.form.cbMailes->count(), plain.form.cbMailes->count());
    // Two empty lists would also be equal, so this makes sure that the conversation got as far as
    // filling the selector.
    QVERIFY(plain.form.cbMailes->count() > 0);

    // The table shows a row a command: connect, greeting, USER, PASS (masked), LIST, RETR.
    QTableView *table = timed.timings().table();
    // The table may follow the session with a delay, so its row count is waited for. Rows count
    // from 0, which puts PASS at 3 and RETR at 5.
    QTRY_COMPARE(table->model()->rowCount(), 6);
    QCOMPARE(table->model()->index(3, 0).data().toString(), QStringLiteral("PASS ********"));
    QCOMPARE(table->model()->index(5, 0).data().toString(), QStringLiteral("RETR 1"));
    QVERIFY(!table->model()->index(5, 3).data().toString().isEmpty());
    for (int row = 0; row < table->model()->rowCount(); ++row)
        QVERIFY(!table->model()->index(row, 0).data().toString().contains(QStringLiteral("s3cr")));
}

// Twenty chunks of one MiB go out 120 ms apart, so the reply takes about 2.5 seconds, long enough
// for the label to appear and be read while data still arrives.
void tst_ReplyTimingsWindow::progressOfASlowReply()
{
    constexpr int Chunks = 20;
    constexpr int LinesPerChunk = 1024; // a MiB each
    constexpr int ChunkMs = 120;
    ScriptedServer server;
    // For RETR the replier gives no bytes, so the test can send that reply itself in pieces; other
    // commands get the usual answers.
    QVERIFY(server.listenReady([](const QByteArray &line) -> QByteArray {
        if (line.startsWith("RETR"))
            return {}; // sent slowly below
        return ScriptedServer::pop3Replier(line);
    }));
    server.setCloseOnQuit(false);
    Window w(server.port());
    w.timings().progressAction()->trigger();
    QTest::keyClicks(w.form.edPOPServer, QStringLiteral("127.0.0.1"));
    QTest::mouseClick(w.form.btnConnect, Qt::LeftButton);
    QTRY_VERIFY(w.transcript().contains("+OK ready\r\n"));
    const QRect pane = w.form.Memo1->geometry();
    const QRect panel = w.form.Panel1->geometry();

    w.form.session().sendCommand("RETR 1", false);
    // The reply must not start before the server has the command, or its bytes would not belong to
    // RETR.
    QVERIFY(server.waitForReceived("RETR 1\r\n"));
    const QByteArray chunk = slowLine().repeated(LinesPerChunk);
    // The status line announces 20 * 1048576 = 20971520 octets, the total that the label has to
    // show as 20.0 МБ.
    const QByteArray status
        = "+OK " + QByteArray::number(qint64(Chunks) * chunk.size()) + " octets\r\n";
    server.send(status);
    // The timers refer to chunk without copying it, so the function has to stay until the last one
    // has fired; the wait for the reply's end below sees to that. The server is their context, so
    // they are dropped if it is destroyed first.
    for (int i = 1; i <= Chunks; ++i)
        QTimer::singleShot(i * ChunkMs, &server, [&server, &chunk] { server.send(chunk); });
    // The lone dot that ends a multi-line reply goes out one interval after the last chunk.
    QTimer::singleShot((Chunks + 1) * ChunkMs, &server, [&server] { server.send(".\r\n"); });

    QLabel *label = w.timings().progressLabel();
    QTRY_VERIFY_WITH_TIMEOUT(label->isVisible(), 20000);
    QVERIFY2(label->text().contains(QStringLiteral(" из 20.0 МБ")), qPrintable(label->text()));
    QVERIFY2(label->text().contains(QStringLiteral("/с")), qPrintable(label->text()));
    // The label lies over the pane's rows instead of taking room beside them, which is why the
    // geometries below stay the same.
    QVERIFY(w.form.Memo1->viewport()->rect().contains(label->geometry()));
    QCOMPARE(w.form.Memo1->geometry(), pane);
    QCOMPARE(w.form.Panel1->geometry(), panel);

    QTRY_VERIFY_WITH_TIMEOUT(!w.rows().rows().constLast().open(), 30000);
    // The status line, the chunks and the final dot with its line break all count: 21 + 20971520 +
    // 3 = 20971544 bytes.
    QCOMPARE(w.rows().rows().constLast().bytes, status.size() + qint64(Chunks) * chunk.size() + 3);
    QTRY_VERIFY(!label->isVisible());
    QCOMPARE(w.form.Memo1->geometry(), pane);
}

void tst_ReplyTimingsWindow::savedAsCsv()
{
    ScriptedServer server;
    QVERIFY(server.listenReady());
    Window w(server.port());
    w.timings().timingsAction()->trigger();
    QVERIFY(w.converse());
    QTRY_VERIFY(!w.rows().rows().constLast().open());

    // The name is given without a suffix, and the file is looked for below as timings.csv, so the
    // program has to add it.
    w.saveName = QStringLiteral("timings");
    w.form.actionSaveTimings->trigger();
    QVERIFY(w.errors.isEmpty());
    // value(0) gives an empty string if the dialog was never asked, so the check fails instead of
    // reading past the list.
    QVERIFY(w.filters.value(0).startsWith(QStringLiteral("Таблицы CSV (*.csv)")));
    QFile file(w.dir.filePath(QStringLiteral("timings.csv")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray csv = file.readAll();
    QCOMPARE(csv, w.rows().csv());
    QCOMPARE(csv.count('\n'), 7); // the header and six rows
    QVERIFY(csv.contains("\"PASS ********\","));
    QVERIFY(!csv.contains("s3cr#t"));

    // The picture in doc/: the window and the table beside it, as the program shows them.
    QTRY_COMPARE(w.timings().table()->model()->rowCount(), 6);
    const QPixmap window = w.form.grab();
    const QPixmap table = w.timings().dock()->grab();
    // The pictures stand side by side. The height is that of the taller one, and the white fill
    // shows under the shorter.
    QPixmap both(window.width() + table.width(), std::max(window.height(), table.height()));
    both.fill(Qt::white);
    {
        // The block ends the painter before the pixmap is saved, as a pixmap should not be used
        // elsewhere while it is painted on.
        QPainter painter(&both);
        painter.drawPixmap(0, 0, window);
        painter.drawPixmap(window.width(), 0, table);
    }
    both.save(QStringLiteral("reply-timings.png"));
    // Both example files have relative names and so land in the directory the test runs in, not in
    // the temporary folder.
    QFile example(QStringLiteral("reply-timings.csv"));
    QVERIFY(example.open(QIODevice::WriteOnly));
    example.write(csv);
}

QTEST_MAIN(tst_ReplyTimingsWindow)
#include "tst_reply_timings_window.moc"
