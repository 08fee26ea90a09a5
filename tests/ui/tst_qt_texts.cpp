/*
 * Checks that the texts Qt supplies itself, in message boxes, button boxes, context menus and the
 * file dialog, are Russian after installRussianQtTexts has run. The installation is done once,
 * before the other tests, and they all depend on it. Widgets are created afresh in each test,
 * after the translation is in place. The transcript pane's menu is held against the same words,
 * and then against the menu of a real QLineEdit.
 */
#include "qt_texts.h"
#include "transcript_memo.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// The entries of a context menu, without their shortcuts.
QStringList menuTexts(QWidget *owner)
{
    // Both functions hand over a new menu for the caller to delete. A widget of another type
    // leaves the pointer null and gives an empty list.
    std::unique_ptr<QMenu> menu;
    if (auto *edit = qobject_cast<QLineEdit *>(owner))
        menu.reset(edit->createStandardContextMenu());
    else if (auto *pane = qobject_cast<TranscriptMemo *>(owner))
        menu.reset(pane->createContextMenu());
    QStringList texts;
    if (!menu)
        return texts;
    for (const QAction *a : menu->actions()) {
        // Qt puts the shortcut after a tab in the entry's text, so the part before the first tab
        // is kept: "&Вырезать\tCtrl+X" gives "&Вырезать". The ampersand of the mnemonic stays.
        if (!a->isSeparator())
            texts.append(a->text().section(QLatin1Char('\t'), 0, 0));
    }
    return texts;
}

} // namespace

// Qt's own texts come out in Russian once the program's loader has run, whatever the locale.
class tst_QtTexts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void standardButtons_data();
    void standardButtons();
    void contextMenus_data();
    void contextMenus();
    void paneMenuAsQtShowsIt();
    void fileDialog();
};

// Qt Test runs this before the other slots and skips them if it fails, so none is run without the
// translation.
void tst_QtTexts::initTestCase()
{
    // Before the loader runs the texts are Qt's English ones: the Russian below comes from it.
    QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Yes);
    QCOMPARE(box.button(QMessageBox::Yes)->text(), QStringLiteral("&Yes"));
    QVERIFY(installRussianQtTexts(*qApp));
}

// The ampersands are part of the expected text, as the mnemonic belongs to the translation. "OK"
// reads the same in both languages.
void tst_QtTexts::standardButtons_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("text");

    QTest::newRow("Yes") << int(QMessageBox::Yes) << QStringLiteral("&Да");
    QTest::newRow("No") << int(QMessageBox::No) << QStringLiteral("&Нет");
    QTest::newRow("OK") << int(QMessageBox::Ok) << QStringLiteral("OK");
    QTest::newRow("Cancel") << int(QMessageBox::Cancel) << QStringLiteral("Отмена");
    QTest::newRow("Save") << int(QMessageBox::Save) << QStringLiteral("Сохранить");
    QTest::newRow("Open") << int(QMessageBox::Open) << QStringLiteral("Открыть");
    QTest::newRow("Close") << int(QMessageBox::Close) << QStringLiteral("Закрыть");
}

// The same button is asked of a message box and of a plain button box, which must agree on its
// text.
void tst_QtTexts::standardButtons()
{
    QFETCH(int, button);
    QFETCH(QString, text);

    QMessageBox box(
        QMessageBox::Critical, QString(), QString(), QMessageBox::StandardButton(button));
    QCOMPARE(box.button(QMessageBox::StandardButton(button))->text(), text);
    QDialogButtonBox buttons { QDialogButtonBox::StandardButton(button) };
    QCOMPARE(buttons.button(QDialogButtonBox::StandardButton(button))->text(), text);
}

void tst_QtTexts::contextMenus_data()
{
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("single-line edit")
        << QStringLiteral("edit")
        << QStringList({ "&Отменить действие", "&Повторить действие", "&Вырезать", "&Копировать",
               "В&ставить", "Удалить", "Выделить всё" });
    // The transcript pane's menu is the program's own, in Qt's words for an editable pane.
    QTest::newRow("transcript pane")
        << QStringLiteral("pane")
        << QStringList({ "&Отменить действие", "&Повторить действие", "&Вырезать", "&Копировать",
               "В&ставить", "Удалить", "Выделить всё" });
}

void tst_QtTexts::contextMenus()
{
    QFETCH(QString, owner);
    QFETCH(QStringList, entries);

    QLineEdit edit;
    TranscriptMemo pane;
    // The two branches have different pointer types, so one is cast to the common base and the
    // other converts to it.
    QWidget *w = owner == QLatin1String("edit") ? static_cast<QWidget *>(&edit) : &pane;
    QCOMPARE(menuTexts(w), entries);
}

// The pane's menu reads exactly as Qt's own edit's: the same entries with the same shortcuts
// after them, the separators in the same places.
void tst_QtTexts::paneMenuAsQtShowsIt()
{
    QLineEdit edit;
    TranscriptMemo pane;
    const std::unique_ptr<QMenu> qt(edit.createStandardContextMenu());
    const std::unique_ptr<QMenu> ours(pane.createContextMenu());
    const auto read = [](const QMenu &menu) {
        QStringList texts;
        // Separators become a visible mark, so one that is missing or misplaced shows up as a
        // difference between the lists.
        for (const QAction *a : menu.actions())
            texts.append(a->isSeparator() ? QStringLiteral("----") : a->text());
        return texts;
    };
    QCOMPARE(read(*ours), read(*qt));
    // The comparison above would also pass if both menus left the shortcuts out, so one entry is
    // checked for its shortcut in the platform's own notation.
    QVERIFY(read(*ours).contains(QStringLiteral("&Отменить действие\t")
        + QKeySequence(QKeySequence::Undo).toString(QKeySequence::NativeText)));
}

void tst_QtTexts::fileDialog()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFileDialog dialog(nullptr, QString(), dir.path());
    // A native dialog would bring the system's texts and have no Qt child widgets to type into.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // In this mode a name that doesn't exist is refused with a warning box instead of being
    // accepted.
    dialog.setFileMode(QFileDialog::ExistingFile);
    QCOMPARE(dialog.labelText(QFileDialog::FileName), QStringLiteral("&Имя файла:"));
    QCOMPARE(dialog.labelText(QFileDialog::Accept), QStringLiteral("&Открыть"));
    QCOMPARE(dialog.labelText(QFileDialog::Reject), QStringLiteral("Отмена"));

    // Accepting a name that does not exist: the dialog's own warning box says so.
    QString warning;
    QTimer poll;
    // The warning box runs its own event loop inside accept(), so the test can't go on until the
    // box closes. The timer still fires in that loop, keeps the text and closes the box. The cast
    // passes over other modal widgets.
    connect(&poll, &QTimer::timeout, this, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            warning = box->text();
            box->close();
        }
    });
    // The timer has to run before accept() is called, or nothing would close the box.
    poll.start(10);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // This is the object name Qt gives the name field inside its own dialog.
    auto *name = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    QVERIFY(name);
    QTest::keyClicks(name, QStringLiteral("missing.txt"));
    // QFileDialog::accept is protected, so it is called by name through the meta-object.
    QVERIFY(QMetaObject::invokeMethod(&dialog, "accept"));
    QTRY_VERIFY(!warning.isEmpty());
    QCOMPARE(warning,
        QStringLiteral("missing.txt\nФайл не найден.\nПроверьте правильность указанного имени "
                       "файла."));
}

// The macro supplies main() with the QApplication that qApp refers to above.
QTEST_MAIN(tst_QtTexts)
#include "tst_qt_texts.moc"
