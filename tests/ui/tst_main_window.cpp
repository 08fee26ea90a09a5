/*
 * Drives the real main window with simulated keys and clicks, then checks what the user would see
 * and which bytes reach a scripted POP3 peer on the local host. A session test starts the
 * ScriptedServer first, because its port goes into the options the window is built with. Shown
 * then builds the window, waits until it is active and collects error reports. After each click a
 * test waits for bytes at the peer or for text in the transcript before it compares exact state,
 * since replies arrive through the event loop. The last two tests run the application's own event
 * loop to its end.
 */
#include "Main.h"
#include "scripted_server.h"
#include "transcript_memo.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCompleter>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTcpServer>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <memory>
#include <vector>

namespace {

// "Ошибка! Поддержка сокетов не инициализирована!" in Windows-1251.
const QByteArray notInitialised
    = "\xCE\xF8\xE8\xE1\xEA\xE0! \xCF\xEE\xE4\xE4\xE5\xF0\xE6\xEA\xE0 "
      "\xF1\xEE\xEA\xE5\xF2\xEE\xE2 \xED\xE5 "
      "\xE8\xED\xE8\xF6\xE8\xE0\xEB\xE8\xE7\xE8\xF0\xEE\xE2\xE0\xED\xE0!";

// The log-in pauses between USER and PASS for waitSteps times waitStepMs: 2 x 20 ms by default,
// which keeps ordinary tests quick. Tests that must act inside the pause ask for a longer one,
// such as 3 x 100 ms.
Pop3Session::Options sessionOptions(quint16 port, int waitSteps = 2, int waitStepMs = 20)
{
    Pop3Session::Options options;
    options.port = port;
    options.loginWaitSteps = waitSteps;
    options.loginWaitStepMs = waitStepMs;
    return options;
}

// The window, shown and active, with error reports collected instead of shown in a box.
struct Shown {
    // One call of showError. The parent widget it is given is not kept.
    struct Report {
        QString title;
        QString text;
    };
    TForm1 form;
    QList<Report> reports;

    // Returns only when the window is on screen and active. A failure ends the whole run through
    // qFatal, because a QVERIFY here would merely leave the constructor and let the test go on
    // with a window that is not ready.
    explicit Shown(const Pop3Session::Options &options = {})
        : form(options)
    {
        // Starting from the standard set replaces only the error report; the other entries stay as
        // the program has them.
        TForm1::FileDialogs dialogs = TForm1::standardFileDialogs();
        // The lambda keeps the address of this object, so a Shown must stay where it was built. It
        // cannot be copied in any case, as its form is a widget.
        dialogs.showError = [this](QWidget *, const QString &title, const QString &text) {
            reports.append({ title, text });
        };
        form.setFileDialogs(dialogs);
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            qFatal("the window was never exposed");
        // Without an active window QApplication::focusWidget() is null, and the tests that send
        // keys to the focused widget depend on it.
        form.activateWindow();
        if (!QTest::qWaitForWindowActive(&form))
            qFatal("the window was never activated");
    }

    // The raw bytes as sent and received, with CR LF line ends and Windows-1251 letters.
    // Memo1->toPlainText() gives the same record decoded, with LF alone.
    QByteArray transcript() const { return form.Memo1->transcript()->bytes(); }

    // The command controls, by name, that are enabled now.
    QString enabledControls() const
    {
        // The names come out in this order, so an expected string must list them in it too,
        // whatever the tab order or the layout is.
        const std::initializer_list<const QWidget *> controls
            = { form.btnConnect, form.btnLogin, form.btnList, form.Button1, form.cbMailes,
                  form.btnTop, form.btnMail, form.btnDelete, form.btnClear, form.btnLogOut };
        QStringList on;
        for (const QWidget *w : controls) {
            if (w->isEnabled())
                on.append(w->objectName());
        }
        return on.join(QLatin1Char(' '));
    }

    // Reads the list entries only. The text field can differ from all of them, as it does after
    // typing or after Connect.
    QStringList selectorItems() const
    {
        QStringList items;
        for (int i = 0; i < form.cbMailes->count(); ++i)
            items.append(form.cbMailes->itemText(i));
        return items;
    }

    // Types text into a field key by key, whatever its letters.
    static void type(QWidget *field, const QString &text)
    {
        // QTest::keyClicks passes each letter through a Latin-1 char, which would lose Cyrillic.
        // Here the letter travels as the event's text, with no key code to match.
        for (const QChar c : text)
            QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }

    // Connects as `user` with `password` typed; true once the greeting is shown.
    bool connectAs(const QString &user, const QString &password)
    {
        // Log-in is left to the caller, so a test can arrange something between the greeting and
        // the click on Login.
        form.edPOPServer->setText(QStringLiteral("127.0.0.1"));
        form.edLogin->setText(user);
        form.edPassword->setText(password);
        QTest::mouseClick(form.btnConnect, Qt::LeftButton);
        // qWaitFor runs the event loop while it waits and returns false after its default five
        // seconds.
        return QTest::qWaitFor([&] { return transcript().contains("+OK ready"); });
    }

    // Connects to `server` and logs in with the short wait; true once the reply to PASS is shown.
    bool connectAndLogIn(const QByteArray &passReply)
    {
        // The name and password fields are used as the caller left them. Untouched they are empty,
        // and the peer then receives "USER " and "PASS " with nothing after the space.
        form.edPOPServer->setText(QStringLiteral("127.0.0.1"));
        QTest::mouseClick(form.btnConnect, Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return transcript().contains("+OK ready"); }))
            return false;
        QTest::mouseClick(form.btnLogin, Qt::LeftButton);
        // The extra CR LF is the empty line that follows each block in the transcript. The caller
        // passes the reply with its own line end, so "+OK logged in\r\n" is awaited as "+OK logged
        // in\r\n\r\n".
        return QTest::qWaitFor([&] { return transcript().endsWith(passReply + "\r\n"); });
    }

    void enableEverything()
    {
        // Goes round the session, so after this the enabled states say nothing about its progress.
        // It serves tests of focus and typing, which need controls that start disabled.
        for (QWidget *w : form.findChildren<QWidget *>())
            w->setEnabled(true);
    }

    bool focusOn(QWidget *w)
    {
        // A disabled widget does not take focus, so for one of those the wait runs out and the
        // result is false.
        w->setFocus(Qt::OtherFocusReason);
        return QTest::qWaitFor([w] { return QApplication::focusWidget() == w; });
    }

    // The selector filled as the session fills it, and focused with an empty text field.
    bool focusEmptySelector(int last)
    {
        // The order matters: the selector must be enabled before it can take focus, and the text
        // is cleared after the first item is selected, because selecting puts "1" into the field.
        form.appendSelectorNumbers(last);
        form.setControlEnabled(SessionView::Control::Selector, true);
        form.selectFirstSelectorItem();
        form.cbMailes->clearEditText();
        return focusOn(form.cbMailes);
    }
};

QString focusName()
{
    const QWidget *w = QApplication::focusWidget();
    // A lost focus shows up as a readable entry in a comparison instead of a null pointer.
    return w ? w->objectName() : QStringLiteral("(none)");
}

// The first line of the scripted peer's reply to a command.
QByteArray replyHead(const QByteArray &command)
{
    const QByteArray reply = ScriptedServer::pop3Replier(command);
    // The head keeps its line end: for LIST the CR LF is found at 14, and the first 16 bytes are
    // "+OK 2 messages\r\n". The reply must contain a CR LF, or just one character would be left.
    return reply.left(reply.indexOf("\r\n") + 2);
}

// Records, at the moment the application is told to quit, whether the window's transcript
// already shows the PASS command.
class QuitWatcher : public QObject {
public:
    // The filter sits on the application object, where it sees the events of every object in the
    // main thread, hence the check of the receiver in eventFilter.
    explicit QuitWatcher(const TForm1 &form)
        : m_form(form)
    {
        qApp->installEventFilter(this);
    }
    ~QuitWatcher() override { qApp->removeEventFilter(this); }

    // Counts the Quit events sent to the application. Zero means that the two flags below still
    // hold their initial values.
    int quits = 0;
    // Both flags start at the value that fails a test, so a run in which no Quit was seen cannot
    // pass by accident.
    bool passShownAtFirstQuit = false;
    bool windowVisibleAtFirstQuit = true;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The increment stands last, so only Quit events for the application are counted, and only
        // the first one takes the snapshot. Later ones would describe a window further along in
        // closing.
        if (watched == qApp && event->type() == QEvent::Quit && quits++ == 0) {
            passShownAtFirstQuit = m_form.Memo1->transcript()->bytes().contains("PASS ********");
            windowVisibleAtFirstQuit = m_form.isVisible();
        }
        // The event is passed on; swallowing it would keep the event loop running until the guard
        // of runsToItsEnd() fires.
        return false;
    }

private:
    // Not owned. The watcher is declared after its window in each test, so it is destroyed first
    // and the reference stays valid.
    const TForm1 &m_form;
};

// Runs the application's event loop until the program ends, as main() does; false when it has
// not ended after 20 s.
bool runsToItsEnd()
{
    // exec() returns both when the program quits and when the guard calls exit(1). This flag tells
    // the two apart.
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, qApp, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    // The guard is a local, so returning from here stops it and it cannot fire into a later test.
    guard.start(20000);
    QApplication::exec();
    return !timedOut;
}

} // namespace

// Qt Test runs these slots in the order they are declared. A test with a _data partner runs once
// for each of its rows, and since windows are built inside the test functions, no window state
// passes from one row to the next.
class tst_MainWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void startState_data();
    void startState();
    void titleAndMenu();
    void geometry_data();
    void geometry();

    void focusStartsInTranscript();
    void tabChain_data();
    void tabChain();
    void enterAndEscapePressNothing_data();
    void enterAndEscapePressNothing();
    void passwordIsMasked();
    void tabIntoEditSelectsAll_data();
    void tabIntoEditSelectsAll();

    void selectorCompletesInline();
    void selectorCompletionIgnoresCase();
    void selectorEnterAddsNothing();
    void selectorKeepsInsertionOrder_data();
    void selectorKeepsInsertionOrder();

    void wholeSession();
    void listAgainClearsAgain();
    void clearKeepsListState();
    void replyIntakeTakesEachBlockOnce();
    void cyrillicLoginGoesOutInWindows1251();
    void selectorTextAfterConnect_data();
    void selectorTextAfterConnect();

    void editsTakePastedText_data();
    void editsTakePastedText();
    void pastedPasswordSendsOnePassLine_data();
    void pastedPasswordSendsOnePassLine();
    void windowShrinksBelowThePanel();

    void applicationTitle_data();
    void applicationTitle();
    void emptyServerGoesToTranscript();
    void refusedConnectionReportsOnce();
    void defaultErrorReport();
    void errorReportIsPlainText();
    void helpPage_data();
    void helpPage();

    void closingSendsNoQuit_data();
    void closingSendsNoQuit();
    // Runs QApplication::exec(), which ends by quitting the application: kept last.
    void endingDuringLoginWaitsForPass();
    void endingRightAfterUserWaitsForPass();
};

void tst_MainWindow::initTestCase()
{
    // The expected rectangles and the handling of focus are those of the offscreen platform, so on
    // another one the run stops here: when initTestCase fails, no test function is run.
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    // A name no default would give, so that the report's title is seen to come from it.
    QCoreApplication::setApplicationName(QStringLiteral("Pop3desk-under-test"));
}

void tst_MainWindow::startState_data()
{
    // The caption is whatever text the widget shows, so for the fields, the selector and the
    // transcript an empty string means that they start empty.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("Label1") << "Label1" << QStringLiteral("pop3 сервер") << true;
    QTest::newRow("edPOPServer") << "edPOPServer" << QString() << true;
    QTest::newRow("btnConnect") << "btnConnect" << QStringLiteral("Connect") << true;
    QTest::newRow("Label2") << "Label2" << QStringLiteral("имя пользователя") << true;
    QTest::newRow("edLogin") << "edLogin" << QString() << true;
    QTest::newRow("Label3") << "Label3" << QStringLiteral("пароль") << true;
    QTest::newRow("edPassword") << "edPassword" << QString() << true;
    QTest::newRow("btnLogin") << "btnLogin" << QStringLiteral("Login") << false;
    QTest::newRow("Label4") << "Label4" << QStringLiteral("просмотр почты на сервере") << true;
    QTest::newRow("btnList") << "btnList" << QStringLiteral("получить список") << false;
    // Enabled from the start, unlike the other commands on the message list, which wait for the
    // session to get that far.
    QTest::newRow("Button1") << "Button1" << QStringLiteral("обработать список") << true;
    QTest::newRow("Label5") << "Label5" << QStringLiteral("действие над письмом") << true;
    QTest::newRow("cbMailes") << "cbMailes" << QString() << false;
    QTest::newRow("btnTop") << "btnTop" << QStringLiteral("шапка") << false;
    QTest::newRow("btnMail") << "btnMail" << QStringLiteral("запрос текста") << false;
    QTest::newRow("btnDelete") << "btnDelete" << QStringLiteral("удалить") << false;
    QTest::newRow("btnClear") << "btnClear" << QStringLiteral("Clear") << true;
    QTest::newRow("btnLogOut") << "btnLogOut" << QStringLiteral("Logout") << false;
    QTest::newRow("Memo1") << "Memo1" << QString() << true;
}

void tst_MainWindow::startState()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(bool, enabled);

    Shown w;
    // Finding the widget by name also pins its objectName, which other tests use in their lists.
    QWidget *widget = w.form.findChild<QWidget *>(name);
    QVERIFY(widget);
    QString shown;
    // The classes have no common accessor for their text, so each is asked in its own way. A class
    // not handled here fails the row instead of comparing an empty string.
    if (auto *label = qobject_cast<QLabel *>(widget))
        shown = label->text();
    else if (auto *button = qobject_cast<QPushButton *>(widget))
        shown = button->text();
    else if (auto *edit = qobject_cast<QLineEdit *>(widget))
        shown = edit->text();
    else if (auto *combo = qobject_cast<QComboBox *>(widget))
        shown = combo->currentText();
    else if (auto *memo = qobject_cast<TranscriptMemo *>(widget))
        shown = memo->toPlainText();
    else
        QFAIL("a widget of an unexpected class");
    QCOMPARE(shown, caption);
    QCOMPARE(widget->isEnabled(), enabled);
}

void tst_MainWindow::titleAndMenu()
{
    Shown w;
    QCOMPARE(w.form.windowTitle(), QStringLiteral("POP3"));
    QCOMPARE(w.form.menuBar(), w.form.MainMenu1);
    // Only the first menu and the last entry of N1 are pinned. Entries can be added between them
    // without touching this test.
    const QList<QAction *> top = w.form.MainMenu1->actions();
    QVERIFY(!top.isEmpty());
    QCOMPARE(top.first()->menu(), w.form.N1);
    QCOMPARE(w.form.N1->title(), QStringLiteral("Файл"));
    QCOMPARE(w.form.N1->actions().last(), w.form.N4);
    QCOMPARE(w.form.N4->text(), QStringLiteral("Выход"));
}

void tst_MainWindow::geometry_data()
{
    // Rectangles in the client area's coordinates.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("rect");

    // The panel is 169 wide with a border of 1 on each side, which leaves 167 for its controls.
    // They stack without gaps from the top: Label1 ends at 1 + 13 = 14, where edPOPServer begins.
    QTest::newRow("Panel1") << "Panel1" << QRect(0, 0, 169, 515);
    QTest::newRow("Label1") << "Label1" << QRect(1, 1, 167, 13);
    QTest::newRow("edPOPServer") << "edPOPServer" << QRect(1, 14, 167, 21);
    QTest::newRow("btnConnect") << "btnConnect" << QRect(1, 35, 167, 22);
    QTest::newRow("Label2") << "Label2" << QRect(1, 57, 167, 13);
    QTest::newRow("edLogin") << "edLogin" << QRect(1, 70, 167, 21);
    QTest::newRow("Label3") << "Label3" << QRect(1, 91, 167, 13);
    QTest::newRow("edPassword") << "edPassword" << QRect(1, 104, 167, 21);
    QTest::newRow("btnLogin") << "btnLogin" << QRect(1, 125, 167, 17);
    QTest::newRow("Label4") << "Label4" << QRect(1, 142, 167, 13);
    QTest::newRow("btnList") << "btnList" << QRect(1, 155, 167, 22);
    QTest::newRow("Button1") << "Button1" << QRect(1, 177, 167, 24);
    QTest::newRow("Label5") << "Label5" << QRect(1, 201, 167, 13);
    QTest::newRow("cbMailes") << "cbMailes" << QRect(1, 214, 167, 21);
    QTest::newRow("btnTop") << "btnTop" << QRect(1, 235, 167, 25);
    QTest::newRow("btnMail") << "btnMail" << QRect(1, 260, 167, 25);
    QTest::newRow("btnDelete") << "btnDelete" << QRect(1, 285, 167, 25);
    // The last two are placed from the foot upwards: 515 less the border of 1 and two heights of
    // 25 gives 464. The free space lies between 310, where btnDelete ends, and here.
    QTest::newRow("btnClear") << "btnClear" << QRect(1, 464, 167, 25);
    QTest::newRow("btnLogOut") << "btnLogOut" << QRect(1, 489, 167, 25);
    // Takes the rest of the width: 169 + 408 = 577, the client width that geometry() checks.
    QTest::newRow("Memo1") << "Memo1" << QRect(169, 0, 408, 515);
}

void tst_MainWindow::geometry()
{
    QFETCH(QString, name);
    QFETCH(QRect, rect);

    Shown w;
    // The rectangles hold for 96 dots per inch. Checking this first makes a different resolution
    // fail on its own cause and not on some rectangle.
    QCOMPARE(w.form.logicalDpiY(), 96);
    QWidget *client = w.form.centralWidget();
    // The central widget excludes the menu bar, so the height of 515 does not depend on how tall
    // the menu is drawn.
    QCOMPARE(client->size(), QSize(577, 515));
    const QWidget *widget = w.form.findChild<QWidget *>(name);
    QVERIFY(widget);
    // The controls sit inside Panel1, so their own geometry() would be relative to the panel.
    // mapTo gives all rows the same origin.
    QCOMPARE(QRect(widget->mapTo(client, QPoint(0, 0)), widget->size()), rect);
}

void tst_MainWindow::focusStartsInTranscript()
{
    Shown w;
    // No key or click comes before this, so it is the focus the window chooses for itself.
    QCOMPARE(focusName(), QStringLiteral("Memo1"));
}

void tst_MainWindow::tabChain_data()
{
    QTest::addColumn<bool>("enableAll");
    QTest::addColumn<QStringList>("chain");

    // Memo1 stands at both ends to show that the chain closes. The order is not the one on screen:
    // cbMailes and btnTop come before the server field.
    QTest::newRow("everything enabled")
        << true
        << QStringList { "Memo1", "btnConnect", "cbMailes", "btnTop", "edPOPServer", "edLogin",
               "edPassword", "btnLogin", "btnMail", "btnLogOut", "btnList", "btnDelete", "btnClear",
               "Button1", "Memo1" };
    // The same chain with the disabled controls skipped.
    QTest::newRow("start state") << false
                                 << QStringList { "Memo1", "btnConnect", "edPOPServer", "edLogin",
                                        "edPassword", "btnClear", "Button1", "Memo1" };
}

void tst_MainWindow::tabChain()
{
    QFETCH(bool, enableAll);
    QFETCH(QStringList, chain);

    Shown w;
    if (enableAll)
        w.enableEverything();
    // The start is set explicitly, because enabling every widget must not decide where the chain
    // begins.
    QVERIFY(w.focusOn(w.form.Memo1));
    QStringList visited { focusName() };
    // The first name is already recorded, so a chain of eight names takes seven presses of Tab.
    // The first press goes to Memo1, which has to give it up instead of keeping it as input.
    for (qsizetype i = 1; i < chain.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.append(focusName());
    }
    QCOMPARE(visited, chain);
}

void tst_MainWindow::enterAndEscapePressNothing_data()
{
    QTest::addColumn<QString>("focused");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");

    // Return and the keypad's Enter are different keys in Qt, and a dialog-like window could react
    // to either, so both are tried.
    const struct {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = { { "Return", Qt::Key_Return, Qt::NoModifier },
        { "keypad Enter", Qt::Key_Enter, Qt::KeypadModifier },
        { "Escape", Qt::Key_Escape, Qt::NoModifier } };
    // Four places of focus and three keys make twelve rows. btnConnect is among them because a
    // focused button must not be pressed by Enter either.
    for (const char *focused : { "edPOPServer", "edLogin", "edPassword", "btnConnect" }) {
        for (const auto &k : keys)
            QTest::addRow("%s, %s", focused, k.name)
                << QString::fromLatin1(focused) << int(k.key) << int(k.modifiers);
    }
}

void tst_MainWindow::enterAndEscapePressNothing()
{
    QFETCH(QString, focused);
    QFETCH(int, key);
    QFETCH(int, modifiers);

    Shown w;
    w.form.edPOPServer->setText(QStringLiteral("127.0.0.1"));
    // A QSignalSpy can be neither copied nor moved, so the vector holds pointers that can move
    // when it grows.
    std::vector<std::pair<QString, std::unique_ptr<QSignalSpy>>> spies;
    for (QPushButton *button : w.form.findChildren<QPushButton *>())
        spies.emplace_back(
            button->objectName(), std::make_unique<QSignalSpy>(button, &QPushButton::clicked));
    // Without this count a search that found no buttons would let the test pass with nothing
    // watched.
    QCOMPARE(spies.size(), std::size_t(9)); // every button of the panel
    QWidget *target = w.form.findChild<QWidget *>(focused);
    QVERIFY(target);
    QVERIFY(target->isEnabled());
    QVERIFY(w.focusOn(target));

    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    // All the buttons are checked, not just the one near the focus, because a default or cancel
    // button could be any of them.
    for (const auto &[button, spy] : spies)
        QVERIFY2(spy->isEmpty(), qPrintable(button));
}

void tst_MainWindow::passwordIsMasked()
{
    Shown w;
    QCOMPARE(w.form.edPassword->echoMode(), QLineEdit::Password);
    QVERIFY(w.focusOn(w.form.edPassword));
    QTest::keyClicks(w.form.edPassword, QStringLiteral("hunter2"));
    // The mask applies to what is drawn: text() must still give the real password, since that is
    // what the log-in sends.
    QCOMPARE(w.form.edPassword->text(), QStringLiteral("hunter2"));
    QVERIFY(!w.form.edPassword->displayText().contains(QStringLiteral("hunter2")));
}

void tst_MainWindow::tabIntoEditSelectsAll_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("edit");

    // "before" is the control that precedes the field in the chain while the window is in its
    // start state. btnTop and cbMailes lie between btnConnect and edPOPServer but are disabled, so
    // one Tab is enough.
    QTest::newRow("edPOPServer") << "btnConnect"
                                 << "edPOPServer";
    QTest::newRow("edLogin") << "edPOPServer"
                             << "edLogin";
    QTest::newRow("edPassword") << "edLogin"
                                << "edPassword";
}

void tst_MainWindow::tabIntoEditSelectsAll()
{
    QFETCH(QString, before);
    QFETCH(QString, edit);

    Shown w;
    for (QLineEdit *e : { w.form.edPOPServer, w.form.edLogin, w.form.edPassword }) {
        e->setText(e->objectName() + QStringLiteral(" text"));
        // Leaves the cursor inside the text with nothing selected, so a selection found later can
        // only come from the Tab.
        e->setCursorPosition(3);
    }
    auto *target = w.form.findChild<QLineEdit *>(edit);
    QVERIFY(target);
    QVERIFY(w.focusOn(w.form.findChild<QWidget *>(before)));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(focusName(), edit);
    QCOMPARE(target->selectionStart(), 0);
    QCOMPARE(target->selectionLength(), target->text().size());
}

void tst_MainWindow::selectorCompletesInline()
{
    Shown w;
    QCOMPARE(w.form.cbMailes->maxVisibleItems(), 8);
    // With twelve items four begin with "1": 1, 10, 11 and 12. That makes the choice of the
    // completed item visible.
    QVERIFY(w.focusEmptySelector(12));
    QCOMPARE(w.form.cbMailes->count(), 12);

    // Item "1" is the first match and is already complete, so nothing is added. Completing to "10"
    // here would put the wrong number in the field. The next key gives "12", an exact match again.
    QTest::keyClick(QApplication::focusWidget(), '1');
    QCOMPARE(w.form.cbMailes->currentText(), QStringLiteral("1"));
    QTest::keyClick(QApplication::focusWidget(), '2');
    QCOMPARE(w.form.cbMailes->currentText(), QStringLiteral("12"));
    QCOMPARE(w.form.selectorText(), QByteArray("12"));
}

void tst_MainWindow::selectorCompletionIgnoresCase()
{
    // The message numbers have no letters; a model of words shows how the selector's completer
    // matches: the first item, in the order given, that begins with the typed text in any case.
    Shown w;
    QVERIFY(w.focusEmptySelector(3));
    QCompleter *completer = w.form.cbMailes->completer();
    QVERIFY(completer);
    QStringListModel words({ QStringLiteral("Xylophone"), QStringLiteral("xenon") });
    completer->setModel(&words);

    // The typed "x" keeps its case and the rest comes from the first match: "x" + "ylophone". The
    // added part is selected, so the next key replaces it.
    QTest::keyClick(QApplication::focusWidget(), 'x');
    QCOMPARE(w.form.cbMailes->currentText(), QStringLiteral("xylophone"));
    QCOMPARE(w.form.cbMailes->lineEdit()->selectedText(), QStringLiteral("ylophone"));
    // "E" replaces the selected rest, giving "xE". Only "xenon" begins with that in any case, so
    // "non" is added and the typed capital stays.
    QTest::keyClick(QApplication::focusWidget(), 'E');
    QCOMPARE(w.form.cbMailes->currentText(), QStringLiteral("xEnon"));
    // The word list is a local that is destroyed before the window, so the completer is parted
    // from it first.
    completer->setModel(nullptr);
}

void tst_MainWindow::selectorEnterAddsNothing()
{
    Shown w;
    QVERIFY(w.focusEmptySelector(12));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("99"));
    // An editable QComboBox inserts the typed text as a new item on Return by default. The count
    // shows that this is switched off, while the text stays in the field.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(w.form.cbMailes->count(), 12);
    QCOMPARE(w.form.cbMailes->currentText(), QStringLiteral("99"));
}

void tst_MainWindow::selectorKeepsInsertionOrder_data()
{
    QTest::addColumn<QList<int>>("runs");
    QTest::addColumn<QStringList>("items");

    QTest::newRow("one run") << QList<int> { 3 } << QStringList { "1", "2", "3" };
    // Each run counts from 1 again and is appended after what is there. Repeated numbers are kept,
    // neither merged nor sorted.
    QTest::newRow("the same run twice")
        << QList<int> { 3, 3 } << QStringList { "1", "2", "3", "1", "2", "3" };
    QTest::newRow("a shorter run, then a longer one")
        << QList<int> { 2, 4 } << QStringList { "1", "2", "1", "2", "3", "4" };
    QTest::newRow("an empty run adds nothing")
        << QList<int> { 2, 0, 1 } << QStringList { "1", "2", "1" };
}

void tst_MainWindow::selectorKeepsInsertionOrder()
{
    QFETCH(QList<int>, runs);
    QFETCH(QStringList, items);

    Shown w;
    for (int run : runs)
        w.form.appendSelectorNumbers(run);
    QStringList shown;
    for (int i = 0; i < w.form.cbMailes->count(); ++i)
        shown.append(w.form.cbMailes->itemText(i));
    QCOMPARE(shown, items);

    w.form.selectFirstSelectorItem();
    // With repeated runs "1" occurs more than once; this checks the text only. It needs at least
    // one item, which each row provides.
    QCOMPARE(w.form.cbMailes->currentText(), items.first());
    w.form.clearSelectorItems();
    QCOMPARE(w.form.cbMailes->count(), 0);
}

void tst_MainWindow::wholeSession()
{
    ScriptedServer server;
    // The peer must be listening before the window is built, because its port is part of the
    // window's options.
    QVERIFY(server.listenReady());
    Shown w(sessionOptions(server.port()));
    TForm1 &f = w.form;

    QTest::keyClicks(f.edPOPServer, QStringLiteral("127.0.0.1"));
    QTest::keyClicks(f.edLogin, QStringLiteral("alice"));
    QTest::keyClicks(f.edPassword, QStringLiteral("s3cr#t"));

    // Each row names the controls enabled after its step. Connect opens Login and Logout, the
    // log-in opens List and the selector, and only filling the selector opens Top, Mail and
    // Delete. Logout closes none of them.
    const struct {
        const char *step;
        QPushButton *button;
        QByteArray sent; // what the peer receives for the click
        QByteArray reply; // the start of the answer the transcript must show
        QString enabled;
    } steps[] = {
        { "Connect", f.btnConnect, {}, "+OK ready\r\n",
            "btnConnect btnLogin Button1 btnClear btnLogOut" },
        { "Login", f.btnLogin, "USER alice\r\nPASS s3cr#t\r\n", replyHead("PASS"),
            "btnConnect btnLogin btnList Button1 cbMailes btnClear btnLogOut" },
        { "List", f.btnList, "LIST\r\n", replyHead("LIST"),
            "btnConnect btnLogin btnList Button1 cbMailes btnClear btnLogOut" },
        { "fill the selector", f.Button1, {}, {},
            "btnConnect btnLogin btnList Button1 cbMailes btnTop btnMail btnDelete btnClear "
            "btnLogOut" },
        { "Top", f.btnTop, "Top 1 10\r\n", replyHead("Top 1 10"),
            "btnConnect btnLogin btnList Button1 cbMailes btnTop btnMail btnDelete btnClear "
            "btnLogOut" },
        { "Mail", f.btnMail, "RETR 1\r\n", replyHead("RETR 1"),
            "btnConnect btnLogin btnList Button1 cbMailes btnTop btnMail btnDelete btnClear "
            "btnLogOut" },
        { "Delete", f.btnDelete, "DELE 1\r\n", replyHead("DELE 1"),
            "btnConnect btnLogin btnList Button1 cbMailes btnTop btnMail btnDelete btnClear "
            "btnLogOut" },
        { "Logout", f.btnLogOut, "QUIT\r\n", replyHead("QUIT"),
            "btnConnect btnLogin btnList Button1 cbMailes btnTop btnMail btnDelete btnClear "
            "btnLogOut" },
    };

    // The peer's record is cumulative, so the expected bytes grow in step with it.
    QByteArray sentSoFar;
    for (const auto &s : steps) {
        const QByteArray step = s.step;
        QTest::mouseClick(s.button, Qt::LeftButton);
        sentSoFar += s.sent;
        QVERIFY2(server.waitForReceived(sentSoFar), step);
        // The wait shows that the expected bytes came; this comparison shows that nothing else
        // did. For steps that send nothing it proves that the click stayed local.
        QCOMPARE(server.received(), sentSoFar);
        // Connect and the commands have a reply to wait for. Filling the selector talks to nobody,
        // so it has none.
        if (!s.reply.isEmpty())
            QTRY_VERIFY2(w.transcript().contains(s.reply), step);
        if (s.button == f.btnLogin)
            QVERIFY(w.transcript().contains("\r\nPASS ********\r\n"));
        QCOMPARE(w.enabledControls(), s.enabled);
        if (s.button == f.Button1) {
            // The LIST reply in one block: status, two scan lines, ".", an empty line.
            QCOMPARE(f.session().LineCount(), 5);
            // The fill goes by lines: a LineCount of 5 gives the items 1 to 4.
            QCOMPARE(w.selectorItems(), (QStringList { "1", "2", "3", "4" }));
            QCOMPARE(f.cbMailes->currentText(), QStringLiteral("1"));
        }
        // Checked after each step in both forms of the record, raw and displayed, so a password
        // that leaked with a later reply would be caught as well.
        QVERIFY2(!w.transcript().contains("s3cr#t"), step);
        QVERIFY2(!f.Memo1->toPlainText().contains(QStringLiteral("s3cr#t")), step);
    }

    QCOMPARE(server.received(),
        QByteArray(
            "USER alice\r\nPASS s3cr#t\r\nLIST\r\nTop 1 10\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n"));
    // The window still exists here, so the connection ended through the log-out and not through
    // the destruction of the socket.
    QVERIFY(server.waitForClientClosed());
    QVERIFY(w.reports.isEmpty());
}

void tst_MainWindow::editsTakePastedText_data()
{
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("kept");

    // 100000 characters are well over the 32767 that a QLineEdit accepts by default, so a field
    // left at that limit would cut the text.
    const QString longText = QStringLiteral("0123456789").repeated(10000);
    for (const char *edit : { "edPOPServer", "edLogin", "edPassword", "cbMailes" }) {
        // CR LF, CR alone and LF alone each disappear without leaving a space: "a\r\nb\rc\nd\r\n"
        // becomes "abcd".
        QTest::addRow("%s: line breaks dropped", edit) << QString::fromLatin1(
            edit) << QStringLiteral("a\r\nb\rc\nd\r\n") << QStringLiteral("abcd");
        QTest::addRow("%s: 100000 characters", edit)
            << QString::fromLatin1(edit) << longText << longText;
    }
}

// Pasting is the one way a line break or a very long text gets into these fields.
void tst_MainWindow::editsTakePastedText()
{
    QFETCH(QString, edit);
    QFETCH(QString, pasted);
    QFETCH(QString, kept);

    Shown w;
    // cbMailes starts disabled and could not take the focus that the paste needs.
    w.enableEverything();
    QWidget *target = w.form.findChild<QWidget *>(edit);
    QVERIFY(target);
    auto *line = qobject_cast<QLineEdit *>(target);
    // A combo box keeps its editable text in an inner QLineEdit, so that is the one to read. The
    // focus still goes to the combo box itself.
    if (auto *combo = qobject_cast<QComboBox *>(target))
        line = combo->lineEdit();
    QVERIFY(line);
    QVERIFY(w.focusOn(target));
    QApplication::clipboard()->setText(pasted);
    QTest::keySequence(QApplication::focusWidget(), QKeySequence::Paste);
    // Comparing the sizes first makes a failure of the long rows print two numbers instead of two
    // huge texts.
    QCOMPARE(line->text().size(), kept.size());
    QCOMPARE(line->text(), kept);
}

void tst_MainWindow::pastedPasswordSendsOnePassLine_data()
{
    QTest::addColumn<QString>("pasted");
    // Each row must come down to "secret", so one expected exchange serves all three.
    QTest::newRow("trailing CR LF") << QStringLiteral("secret\r\n");
    QTest::newRow("LF inside") << QStringLiteral("sec\nret");
    QTest::newRow("leading CR") << QStringLiteral("\rsecret");
}

// A line break pasted with the password would end the PASS line early and send the rest as a
// command of its own, which the masked transcript line would hide.
void tst_MainWindow::pastedPasswordSendsOnePassLine()
{
    QFETCH(QString, pasted);

    ScriptedServer server;
    QVERIFY(server.listenReady());
    Shown w(sessionOptions(server.port()));
    QTest::keyClicks(w.form.edPOPServer, QStringLiteral("127.0.0.1"));
    QTest::keyClicks(w.form.edLogin, QStringLiteral("alice"));
    QVERIFY(w.focusOn(w.form.edPassword));
    // setText on the field would skip the paste handling under test, so the text goes through the
    // clipboard.
    QApplication::clipboard()->setText(pasted);
    QTest::keySequence(w.form.edPassword, QKeySequence::Paste);

    QTest::mouseClick(w.form.btnConnect, Qt::LeftButton);
    QTRY_VERIFY(w.transcript().contains("+OK ready"));
    QTest::mouseClick(w.form.btnLogin, Qt::LeftButton);
    QVERIFY(server.waitForReceived("USER alice\r\nPASS secret\r\n"));
    QTRY_VERIFY(w.transcript().contains(replyHead("PASS")));
    // Read after the reply to PASS has come back, which gives a stray command sent behind it time
    // to reach the peer.
    QCOMPARE(server.received(), QByteArray("USER alice\r\nPASS secret\r\n"));
    QVERIFY(w.transcript().contains("\r\nPASS ********\r\n"));
    QVERIFY(w.reports.isEmpty());
}

void tst_MainWindow::windowShrinksBelowThePanel()
{
    Shown w;
    QWidget *client = w.form.centralWidget();
    // Collects the rectangles in client coordinates, so a change in the panel's position would
    // show as well as one in a control.
    const auto placed = [&] {
        QList<QRect> rects;
        for (const QWidget *c :
            w.form.Panel1->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            // Those at the panel's foot follow its lower edge, now out of sight.
            if (c != w.form.btnClear && c != w.form.btnLogOut)
                rects.append(QRect(c->mapTo(client, QPoint(0, 0)), c->size()));
        }
        return rects;
    };
    const QList<QRect> designed = placed();
    // The panel has 18 direct children: 5 labels, 3 fields, 9 buttons and the selector. Without
    // the two at its foot 16 remain.
    QCOMPARE(designed.size(), 16);

    // Narrower than the panel and the pane together, down to narrower than the panel: the pane
    // gives way first and never lies over a control of the panel.
    for (const int width : { 300, 238, 200, 170, 100 }) {
        const QSize small(width, 80);
        w.form.resize(small);
        QTRY_COMPARE(w.form.size(), small);
        QCOMPARE(w.form.minimumSize(), QSize(0, 0));
        // Makes sure that the window really is too low for its controls; otherwise the unchanged
        // rectangles would prove nothing.
        QVERIFY(client->height() < w.form.btnDelete->y());
        // The panel keeps its controls as designed; the window's edge cuts them off.
        QCOMPARE(placed(), designed);
        const QRect pane(w.form.Memo1->mapTo(client, QPoint(0, 0)), w.form.Memo1->size());
        const QRect panel(w.form.Panel1->mapTo(client, QPoint(0, 0)), w.form.Panel1->size());
        // The pane may be hidden, shrink to nothing or stay beside the panel. Only an overlap
        // counts as a failure.
        QVERIFY2(!w.form.Memo1->isVisible() || pane.isEmpty() || !pane.intersects(panel),
            qPrintable(QStringLiteral("width %1: pane %2,%3 %4x%5 over the panel %6 wide")
                           .arg(width)
                           .arg(pane.x())
                           .arg(pane.y())
                           .arg(pane.width())
                           .arg(pane.height())
                           .arg(panel.width())));
        for (const QRect &control : designed)
            QVERIFY(pane.isEmpty() || !pane.intersects(control));
    }
}

void tst_MainWindow::listAgainClearsAgain()
{
    ScriptedServer server;
    QVERIFY(server.listenReady());
    Shown w(sessionOptions(server.port()));
    TForm1 &f = w.form;
    QVERIFY(w.connectAndLogIn("+OK logged in\r\n"));
    // What the transcript holds once the list is in: the peer's reply and the empty line after the
    // block.
    const QByteArray listed = ScriptedServer::pop3Replier("LIST") + "\r\n";
    const QString shown = QStringLiteral("+OK 2 messages\n1 120\n2 200\n.\n\n");

    QTest::mouseClick(f.btnList, Qt::LeftButton);
    // The whole transcript is compared, so the lines of connecting and logging in must have been
    // cleared by the first block.
    QTRY_COMPARE(w.transcript(), listed);
    // Filling the selector comes first, because it enables btnTop and selects the "1" that appears
    // in "Top 1 10".
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    QTest::mouseClick(f.btnTop, Qt::LeftButton);
    QTRY_VERIFY(w.transcript().endsWith(ScriptedServer::pop3Replier("Top 1 10") + "\r\n"));

    // The second LIST starts over: its first block clears again, so the reply alone is left.
    QTest::mouseClick(f.btnList, Qt::LeftButton);
    // Read straight after the click, before the reply has been taken in. The marker goes back to
    // "LIST" with the command and becomes "LIST_begin" with the reply's first block.
    QCOMPARE(f.session().ListMarker(), QByteArray("LIST"));
    QCOMPARE(f.cbMailes->count(), 0);
    QTRY_COMPARE(w.transcript(), listed);
    QCOMPARE(f.Memo1->toPlainText(), shown);
    QCOMPARE(f.session().ListMarker(), QByteArray("LIST_begin"));
    // The count starts again with the list instead of adding to the earlier lines, so the fill
    // below gives the same four items as after a first LIST.
    QCOMPARE(f.session().LineCount(), 5);
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    QCOMPARE(w.selectorItems(), (QStringList { "1", "2", "3", "4" }));
    QCOMPARE(server.received(), QByteArray("USER \r\nPASS \r\nLIST\r\nTop 1 10\r\nLIST\r\n"));
}

void tst_MainWindow::clearKeepsListState()
{
    ScriptedServer server;
    QVERIFY(server.listenReady({}));
    // LIST is answered by hand, so that Clear comes both before its reply and after it.
    server.setReplier([](const QByteArray &line) {
        // An empty reply leaves the command unanswered, and the test sends the answer itself when
        // it is ready.
        return line == "LIST" ? QByteArray() : ScriptedServer::pop3Replier(line);
    });
    Shown w(sessionOptions(server.port()));
    TForm1 &f = w.form;
    QVERIFY(w.connectAndLogIn("+OK logged in\r\n"));
    // The login example's 15 lines: connect's two, the greeting, USER's and PASS's lines and
    // replies, each block followed by an empty line.
    QCOMPARE(f.session().LineCount(), 15);
    QTest::mouseClick(f.btnList, Qt::LeftButton);
    // Waiting for LIST at the peer places the Clear exactly between the command and its reply.
    QVERIFY(server.waitForReceived("LIST\r\n"));

    QTest::mouseClick(f.btnClear, Qt::LeftButton);
    QCOMPARE(w.transcript(), QByteArray());
    QCOMPARE(f.Memo1->toPlainText(), QString());
    // Clear empties the transcript alone. If it also reset the marker, the reply still to come
    // would not be treated as the start of a list.
    QCOMPARE(f.session().ListMarker(), QByteArray("LIST"));
    QCOMPARE(f.session().LineCount(), 15);

    // The reply's first block still finds the marker at "LIST".
    server.send(ScriptedServer::pop3Replier("LIST"));
    QTRY_COMPARE(f.session().ListMarker(), QByteArray("LIST_begin"));
    QCOMPARE(w.transcript(), ScriptedServer::pop3Replier("LIST") + "\r\n");
    // The count fell from 15 to 5 because the first block of the list restarts it, not because of
    // the Clear before.
    QCOMPARE(f.session().LineCount(), 5);

    QTest::mouseClick(f.btnClear, Qt::LeftButton);
    QCOMPARE(w.transcript(), QByteArray());
    QCOMPARE(f.session().ListMarker(), QByteArray("LIST_begin"));
    QCOMPARE(f.session().LineCount(), 5);
    // The fill goes by LineCount, not by the emptied transcript.
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    // The same four items as with a full transcript, which shows that the numbers do not come from
    // the displayed text.
    QCOMPARE(w.selectorItems(), (QStringList { "1", "2", "3", "4" }));
    QVERIFY(f.btnTop->isEnabled());
}

// ClientSocket1Read is reply intake, which the socket's notification reaches: called again,
// with nothing new arrived, it takes nothing, so LIST's first block is still the reply's own.
void tst_MainWindow::replyIntakeTakesEachBlockOnce()
{
    ScriptedServer server;
    QVERIFY(server.listenReady({}));
    server.setReplier([](const QByteArray &line) {
        return line == "LIST" ? QByteArray() : ScriptedServer::pop3Replier(line);
    });
    Shown w(sessionOptions(server.port()));
    TForm1 &f = w.form;
    QVERIFY(w.connectAndLogIn("+OK logged in\r\n"));
    QTest::mouseClick(f.btnList, Qt::LeftButton);
    QVERIFY(server.waitForReceived("LIST\r\n"));
    // Taken while LIST is unanswered, so it ends with the command and gives the next comparison an
    // exact value.
    const QByteArray sent = w.transcript();

    f.ClientSocket1Read();
    QCOMPARE(w.transcript(), sent);
    // If the empty call had counted as the first block, the marker would already read "LIST_begin"
    // and the real reply would not clear the transcript.
    QCOMPARE(f.session().ListMarker(), QByteArray("LIST"));
    QCOMPARE(f.session().LineCount(), 15);

    server.send(ScriptedServer::pop3Replier("LIST"));
    QTRY_COMPARE(f.session().ListMarker(), QByteArray("LIST_begin"));
    const QByteArray listed = ScriptedServer::pop3Replier("LIST") + "\r\n";
    QCOMPARE(w.transcript(), listed);
    // The other side of the rule: once the reply has been taken in, a further call must neither
    // append it again nor change the count.
    f.ClientSocket1Read();
    QCOMPARE(w.transcript(), listed);
    QCOMPARE(f.session().LineCount(), 5);
}

void tst_MainWindow::cyrillicLoginGoesOutInWindows1251()
{
    ScriptedServer server;
    QVERIFY(server.listenReady());
    Shown w(sessionOptions(server.port()));
    TForm1 &f = w.form;
    QVERIFY(w.focusOn(f.edLogin));
    Shown::type(f.edLogin, QStringLiteral("Алёна"));
    QVERIFY(w.focusOn(f.edPassword));
    Shown::type(f.edPassword, QStringLiteral("Пароль№1"));
    QCOMPARE(f.edLogin->text(), QStringLiteral("Алёна"));
    // Checked before connecting, so a failure in typing is not mistaken for one in the encoding.
    QCOMPARE(f.edPassword->text(), QStringLiteral("Пароль№1"));
    QVERIFY(w.connectAndLogIn("+OK logged in\r\n"));

    // Windows-1251, written out by hand.
    const QByteArray user = "\xC0\xEB\xB8\xED\xE0";
    // The literal is split because a hex escape takes every hex digit that follows: "\xB91" would
    // be read as one number and not as B9 and "1".
    const QByteArray password = "\xCF\xE0\xF0\xEE\xEB\xFC\xB9"
                                "1";
    QCOMPARE(server.received(), "USER " + user + "\r\nPASS " + password + "\r\n");
    QVERIFY(w.transcript().contains("\r\nUSER " + user + "\r\n"));
    QVERIFY(w.transcript().contains("\r\nPASS ********\r\n"));
    QVERIFY(!w.transcript().contains(password));
    // The same bytes decoded for display, so the way in and the way out use the same encoding.
    QVERIFY(f.Memo1->toPlainText().contains(QStringLiteral("\nUSER Алёна\n")));
}

void tst_MainWindow::selectorTextAfterConnect_data()
{
    QTest::addColumn<int>("pick"); // the item picked, or -1: the text is typed
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("text");

    QTest::newRow("the first item, as the fill selects it") << 0 << QString() << "1";
    QTest::newRow("another item picked") << 2 << QString() << "3";
    // Only the items 1 to 4 exist, so "7" lives in the text field alone.
    QTest::newRow("a number typed that is no item") << -1 << "7"
                                                    << "7";
}

// Connect removes every item of the selector; its text field keeps what it shows.
void tst_MainWindow::selectorTextAfterConnect()
{
    QFETCH(int, pick);
    QFETCH(QString, typed);
    QFETCH(QString, text);

    ScriptedServer server;
    QVERIFY(server.listenReady({}));
    Shown w(sessionOptions(server.port()));
    TForm1 &f = w.form;
    if (pick >= 0) {
        // The selector is filled through the window's own calls, so no session has to run before
        // Connect.
        f.appendSelectorNumbers(4);
        f.setControlEnabled(SessionView::Control::Selector, true);
        f.selectFirstSelectorItem();
        f.cbMailes->setCurrentIndex(pick);
    } else {
        QVERIFY(w.focusEmptySelector(4));
        QTest::keyClicks(QApplication::focusWidget(), typed);
    }
    QCOMPARE(f.cbMailes->count(), 4);
    QCOMPARE(f.cbMailes->currentText(), text);

    f.edPOPServer->setText(QStringLiteral("127.0.0.1"));
    QTest::mouseClick(f.btnConnect, Qt::LeftButton);
    // Compared straight after the click, so the items go when Connect is pressed and not when the
    // greeting arrives.
    QCOMPARE(f.cbMailes->count(), 0);
    QCOMPARE(f.cbMailes->currentText(), text);
    QTRY_VERIFY(w.transcript().contains("+OK ready"));
    // Checked again after the greeting, because the later steps of connecting must leave the text
    // alone too.
    QCOMPARE(f.cbMailes->currentText(), text);
    QCOMPARE(f.selectorText(), text.toLatin1());
}

void tst_MainWindow::applicationTitle_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");

    // The first letter is left as it is, not raised to a capital.
    QTest::newRow("plain") << "/usr/bin/pop3desk"
                           << "pop3desk";
    // The directory and everything from the first dot are cut, leaving "POP3Desk". The letters
    // after the first are then made lower case, which gives "Pop3desk".
    QTest::newRow("from the first dot, folded") << "/x/POP3Desk.bin.exe"
                                                << "Pop3desk";
    QTest::newRow("capitals folded after the first") << "/x/ABC"
                                                     << "Abc";
}

void tst_MainWindow::applicationTitle()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(TForm1::applicationTitle(path), title);
}

void tst_MainWindow::emptyServerGoesToTranscript()
{
    Shown w;
    QVERIFY(w.form.edPOPServer->text().isEmpty());
    QTest::mouseClick(w.form.btnConnect, Qt::LeftButton);
    // An empty server name takes a different path from a failed connection: the message goes into
    // the transcript, as Windows-1251 bytes, and no error box is asked for.
    QVERIFY(w.transcript().contains(notInitialised));
    QVERIFY(w.reports.isEmpty());
    QVERIFY(!w.form.ClientSocket1->isConnecting());
    QVERIFY(!w.form.ClientSocket1->isActive());
}

void tst_MainWindow::refusedConnectionReportsOnce()
{
    // A port that was free a moment ago and has nobody listening now.
    quint16 port = 0;
    {
        // Port 0 lets the system pick a free one. The probe closes at the end of this block, so
        // the connection attempt finds nobody there.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    Shown w(sessionOptions(port));
    QTest::keyClicks(w.form.edPOPServer, QStringLiteral("127.0.0.1"));
    QTest::mouseClick(w.form.btnConnect, Qt::LeftButton);
    QTRY_COMPARE(w.reports.size(), 1);
    QTRY_VERIFY(!w.form.ClientSocket1->isConnecting());
    // Counted again once the attempt is over, since the first wait ends with the first report and
    // would miss a second one.
    QCOMPARE(w.reports.size(), 1);
    QVERIFY(!w.form.ClientSocket1->isActive());
    QCOMPARE(w.reports.first().title, QCoreApplication::applicationName());
    QVERIFY2(w.reports.first().text.endsWith(QLatin1Char('.')), qPrintable(w.reports.first().text));
}

// The report shows a typed server name as typed, in the program's own message box.
void tst_MainWindow::errorReportIsPlainText()
{
    Shown w;
    // Puts back the program's own report in place of the collecting one that Shown installed.
    w.form.setFileDialogs(TForm1::standardFileDialogs());
    QString title;
    QString shown;
    // Starts at a value the last comparison rejects, so a label that was not found cannot pass.
    Qt::TextFormat format = Qt::AutoText;
    QTimer poll;
    // An open modal box runs its own event loop, and the test function does not go on until it
    // ends. A timer still fires inside that loop and can read the box and close it.
    connect(&poll, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        title = box->windowTitle();
        // This is the name QMessageBox gives the label that holds its main text.
        if (const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
            shown = label->text();
            format = label->textFormat();
        }
        box->close();
    });
    poll.start(10);
    QTest::keyClicks(w.form.edPOPServer, QStringLiteral("<b>x</b>"));
    QTest::mouseClick(w.form.btnConnect, Qt::LeftButton);
    QTRY_VERIFY(!shown.isEmpty());
    QCOMPARE(title, QCoreApplication::applicationName());
    QVERIFY2(shown.contains(QStringLiteral("<b>x</b>")), qPrintable(shown));
    // With automatic detection the tags would be taken as markup and the name shown as a bold x,
    // though text() would still return it unchanged.
    QCOMPARE(format, Qt::PlainText);
}

void tst_MainWindow::helpPage_data()
{
    QTest::addColumn<bool>("desktopOpensIt");
    QTest::newRow("the desktop has a program for HTML") << true;
    QTest::newRow("the desktop has none") << false;
}

// "Справка" / "Как это работает" hands the page to the desktop; where the desktop cannot open
// it, the program shows it in a window of its own instead of an error.
void tst_MainWindow::helpPage()
{
    QFETCH(bool, desktopOpensIt);

    Shown w;
    QList<QUrl> handedOver;
    TForm1::FileDialogs dialogs = TForm1::standardFileDialogs();
    dialogs.showError = [&](QWidget *, const QString &, const QString &text) {
        // These reports are kept without a title, as only their number matters here.
        w.reports.append({ QString(), text });
    };
    // Plays the part of the desktop: it notes the address and answers as the row says, so no real
    // program is started.
    dialogs.openExternally = [&](const QUrl &url) {
        handedOver.append(url);
        return desktopOpensIt;
    };
    w.form.setFileDialogs(dialogs);
    QMenu *help = w.form.findChild<QMenu *>(QStringLiteral("N8"));
    QVERIFY(help);
    QCOMPARE(help->title(), QStringLiteral("Справка"));
    QAction *page = w.form.findChild<QAction *>(QStringLiteral("N9"));
    QVERIFY(page);
    QCOMPARE(page->text(), QStringLiteral("Как это работает"));

    page->trigger();

    QCOMPARE(w.reports.size(), 0);
    QCOMPARE(handedOver.size(), 1);
    QVERIFY(handedOver.first().isLocalFile());
    QCOMPARE(
        QFileInfo(handedOver.first().toLocalFile()).fileName(), QStringLiteral("HowWork.html"));
    // The search covers the form's children, so the page's window must belong to the form, which
    // also makes it go when the form does.
    const QList<QTextBrowser *> browsers = w.form.findChildren<QTextBrowser *>();
    if (desktopOpensIt) {
        QVERIFY(browsers.isEmpty());
        return;
    }
    QCOMPARE(browsers.size(), 1);
    QWidget *window = browsers.first()->window();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->windowTitle(), QStringLiteral("pop3desk: как это работает"));
    // A phrase from the page itself shows that it was loaded and that the window is not just an
    // empty one.
    QVERIFY(browsers.first()->toPlainText().contains(QStringLiteral("Порядок сеанса")));

    // Asked again, the page's window comes forward instead of a second one.
    page->trigger();
    QCOMPARE(w.form.findChildren<QTextBrowser *>().size(), 1);
    QCOMPARE(w.reports.size(), 0);
}

// The one test of the error report as the program shows it, without the stand-in the other
// tests use: a modal message box with the stop icon, an OK button and the application's title
// as its caption, while replies are still taken in and shown behind it.
void tst_MainWindow::defaultErrorReport()
{
    ScriptedServer server;
    QVERIFY(server.listenReady({}));
    // Built directly, because Shown would replace the very report that is being tested.
    TForm1 form(sessionOptions(server.port()));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.edPOPServer->setText(QStringLiteral("127.0.0.1"));
    QTest::mouseClick(form.btnConnect, Qt::LeftButton);
    auto record = [&form] { return form.Memo1->transcript()->bytes(); };
    QTRY_VERIFY(record().contains("+OK ready"));

    struct Seen {
        int boxes = 0;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QString title;
        QString text;
        bool replyShown = false;
        bool openMeanwhile = false;
    } seen;
    // Becomes null by itself when the box is destroyed, which can happen while the code below
    // waits.
    QPointer<QMessageBox> handled;
    QTimer watch;
    watch.setInterval(10);
    connect(&watch, &QTimer::timeout, &form, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // A box already handled can still be open at a later tick. Skipping it keeps the count at
        // one for each box.
        if (!box || box == handled || !box->isVisible())
            return;
        handled = box;
        // Only the first box is examined. Later ones are closed as well, so they cannot block the
        // run, and the count shows that they appeared.
        if (++seen.boxes == 1) {
            seen.icon = box->icon();
            seen.buttons = box->standardButtons();
            seen.title = box->windowTitle();
            seen.text = box->text();
            // Sent while the box is open, so the reply can appear only if the box's event loop
            // still serves the socket.
            server.send("+OK while the box is open\r\n");
            seen.replyShown = QTest::qWaitFor(
                [&] { return record().contains("+OK while the box is open\r\n"); });
            seen.openMeanwhile = handled && handled->isVisible();
        }
        if (!handled)
            return;
        // OK is pressed as a user would press it. Without such a button the box is ended directly,
        // so that the test fails on its checks instead of hanging.
        if (QAbstractButton *ok = handled->button(QMessageBox::Ok))
            QTest::mouseClick(ok, Qt::LeftButton);
        else
            handled->done(0);
    });
    watch.start();
    // Another server while connected: the socket refuses it, and the refusal is reported.
    form.edPOPServer->setText(QStringLiteral("localhost"));
    // The click returns only after the box has been closed, so the fields of "seen" are complete
    // when the checks begin.
    QTest::mouseClick(form.btnConnect, Qt::LeftButton);
    watch.stop();

    QCOMPARE(seen.boxes, 1);
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(seen.title, QStringLiteral("Pop3desk-under-test"));
    // The text names the server that is still connected, not the "localhost" just typed.
    QVERIFY2(seen.text.contains(QStringLiteral("127.0.0.1")) && seen.text.endsWith(u'.'),
        qPrintable(seen.text));
    QVERIFY(seen.replyShown);
    QVERIFY(seen.openMeanwhile);
    QVERIFY(!QApplication::activeModalWidget());
    // The refused attempt must leave the existing connection as it was.
    QVERIFY(form.ClientSocket1->isActive());
}

void tst_MainWindow::closingSendsNoQuit_data()
{
    QTest::addColumn<bool>("throughMenu");
    QTest::newRow("Файл / Выход") << true;
    QTest::newRow("the window closed") << false;
}

void tst_MainWindow::closingSendsNoQuit()
{
    QFETCH(bool, throughMenu);

    ScriptedServer server;
    QVERIFY(server.listenReady());
    // On the heap, so the window can be destroyed at a chosen point while the server still watches
    // the connection.
    auto w = std::make_unique<Shown>(sessionOptions(server.port()));
    QVERIFY(w->connectAs(QStringLiteral("alice"), QStringLiteral("pw")));
    QTest::mouseClick(w->form.btnLogin, Qt::LeftButton);
    QVERIFY(server.waitForReceived("PASS pw\r\n"));
    // Taken only after PASS has arrived, so anything added later can come only from the closing.
    const QByteArray before = server.received();

    if (throughMenu)
        w->form.N4->trigger();
    else
        QVERIFY(w->form.close());
    QVERIFY(!w->form.isVisible());
    // Closing only hides the window; the socket lives on until the window object is destroyed
    // below.
    QVERIFY(w->form.ClientSocket1->isActive());

    w.reset();
    QVERIFY(server.waitForClientClosed());
    // The connection has ended and the record has not grown, so no QUIT went out at any point.
    QCOMPARE(server.received(), before);
}

void tst_MainWindow::endingDuringLoginWaitsForPass()
{
    // The program ends because its last window closes, so this setting must be on for exec() to
    // return.
    QVERIFY(QGuiApplication::quitOnLastWindowClosed());

    ScriptedServer server;
    QVERIFY(server.listenReady());
    // A pause of 300 ms leaves ample room for the close, which comes 50 ms after the click.
    Shown w(sessionOptions(server.port(), 3, 100));
    QVERIFY(w.connectAs(QStringLiteral("alice"), QStringLiteral("pw")));

    QuitWatcher watcher(w.form);
    bool closedDuringWait = false;
    QTimer::singleShot(0, &w.form, [&] {
        // Started before the click, because the log-in does its waiting inside the click and the
        // timer has to fire during that wait.
        QTimer::singleShot(50, &w.form, [&] {
            // Proof that the close fell in the pause: USER is in the transcript and PASS is not.
            // Without it the test could pass on a close that came too late.
            closedDuringWait = !w.transcript().contains("PASS") && w.transcript().contains("USER");
            w.form.N4->trigger();
        });
        QTest::mouseClick(w.form.btnLogin, Qt::LeftButton);
    });
    QVERIFY2(runsToItsEnd(), "the program did not end within 20 s");
    QVERIFY(closedDuringWait);
    QVERIFY(watcher.quits > 0);
    QVERIFY(!watcher.windowVisibleAtFirstQuit);
    QVERIFY2(watcher.passShownAtFirstQuit, "the application was told to quit before PASS went out");
    // The transcript shows what the window recorded; this checks that both lines also reached the
    // peer.
    QVERIFY(server.waitForReceived("USER alice\r\nPASS pw\r\n"));
}

// "Выход" chosen before the wait has begun (in the run of pending messages right after USER):
// the program still ends only after PASS, and PASS still comes after the whole wait.
void tst_MainWindow::endingRightAfterUserWaitsForPass()
{
    constexpr int steps = 3;
    constexpr int stepMs = 100;
    ScriptedServer server;
    QVERIFY(server.listenReady());
    Shown w(sessionOptions(server.port(), steps, stepMs));
    QVERIFY(w.connectAs(QStringLiteral("alice"), QStringLiteral("pw")));

    QuitWatcher watcher(w.form);
    QElapsedTimer clock;
    // Both times start at -1, meaning "not seen", since 0 is a possible reading of the clock.
    qint64 closedAt = -1;
    qint64 passAt = -1;
    bool closedRightAfterUser = false;
    connect(w.form.Memo1->transcript(), &Transcript::linesReplaced, this, [&] {
        // The signal comes for other changes too, so only the first one that shows PASS sets the
        // time.
        if (passAt < 0 && w.transcript().contains("PASS ********"))
            passAt = clock.elapsed();
    });
    QTimer::singleShot(0, &w.form, [&] {
        // Delivered by the first run of pending messages inside the log-in: the one after USER.
        QMetaObject::invokeMethod(
            &w.form,
            [&] {
                closedAt = clock.elapsed();
                closedRightAfterUser
                    = w.transcript().contains("USER alice") && !w.transcript().contains("PASS");
                w.form.N4->trigger();
            },
            Qt::QueuedConnection);
        // Started before the click that lets the queued call run, so the call reads a running
        // clock.
        clock.start();
        QTest::mouseClick(w.form.btnLogin, Qt::LeftButton);
    });
    QVERIFY2(runsToItsEnd(), "the program did not end within 20 s");
    QVERIFY(closedRightAfterUser);
    QVERIFY(watcher.quits > 0);
    QVERIFY(!watcher.windowVisibleAtFirstQuit);
    QVERIFY2(watcher.passShownAtFirstQuit, "the application was told to quit before PASS went out");
    // Must hold before the subtraction below, which would mean nothing with a -1 in it.
    QVERIFY(passAt >= 0);
    // Timers never fire early; a millisecond is lost to each step's rounding at most.
    QVERIFY2(passAt - closedAt >= qint64(steps) * (stepMs - 1),
        qPrintable(QStringLiteral("PASS came %1 ms after the close").arg(passAt - closedAt)));
    QVERIFY(server.waitForReceived("USER alice\r\nPASS pw\r\n"));
}

// Creates the QApplication that the widgets need and runs the slots. The moc output is included
// after it because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(tst_MainWindow)
#include "tst_main_window.moc"
