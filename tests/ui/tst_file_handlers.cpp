/*
 * Runs the window's save and open commands with their dialogs answered in advance, and checks
 * which bytes reach the disk or the transcript. A test builds a Handlers, fills the transcript,
 * sets the dialog answers and triggers a menu action by its object name. The dialog callbacks hand
 * those answers to the window and record what it asked. The test then compares the temporary
 * folder, the transcript and the recorded questions with what it expects. Answers must be set
 * before the action is triggered, because the callbacks read them at that moment.
 */
#include "Main.h"
#include "transcript_memo.h"

#include <QAction>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A file that cannot be opened yields a marker text instead of an empty array, so a missing file
// does not pass for an empty one in a comparison.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(cannot read)");
}

// True only if the whole array was accepted. The QFile closes on return, so the content is in
// place before the caller triggers a command.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The 128 byte values above ASCII, in order. The counter is an int because an 8-bit one would wrap
// after 0xff and the loop would not end.
QByteArray highBytes()
{
    QByteArray bytes;
    for (int b = 0x80; b <= 0xff; ++b)
        bytes += char(b);
    return bytes;
}

// The window with its file dialogs answered by the test, and a folder to save into.
struct Handlers {
    TForm1 form;
    QTemporaryDir dir;

    // What the dialogs answer.
    QString saveName; // relative to dir; "" cancels
    // Counted from 1, and its meaning depends on the command: in the extension() table entry 2
    // gives ".eml" for one save and no extension for the other.
    int saveEntry = 1;
    QString openName; // relative to dir; "" cancels
    bool replace = false;

    // What the window asked.
    QList<int> offeredEntries;
    QStringList offeredFilters;
    QStringList askedToReplace; // relative to dir
    QStringList errors;
    QStringList errorTitles;

    // The callbacks capture this, so they read the fields as they stand when a dialog is asked
    // for, not as they were at construction.
    Handlers()
    {
        TForm1::FileDialogs d;
        d.saveFileName = [this](QWidget *, const QString &filter, int *entry) {
            offeredFilters.append(filter);
            // entry carries a value both ways: it arrives as the entry the window proposes and
            // leaves as the one chosen. It has to be recorded before it is overwritten, or
            // filterEntryIsRemembered() would see the test's own answers.
            offeredEntries.append(*entry);
            *entry = saveEntry;
            // Cancel is a null string, tested for separately so that an empty name is not turned
            // into a path inside the folder.
            return saveName.isEmpty() ? QString() : dir.filePath(saveName);
        };
        d.openFileName = [this](QWidget *, const QString &) {
            return openName.isEmpty() ? QString() : dir.filePath(openName);
        };
        d.confirmReplace = [this](QWidget *, const QString &path) {
            askedToReplace.append(QDir(dir.path()).relativeFilePath(path));
            return replace;
        };
        d.showError = [this](QWidget *, const QString &title, const QString &text) {
            errorTitles.append(title);
            errors.append(text);
        };
        form.setFileDialogs(d);
    }

    // The record behind the memo itself, not a copy: lines added here are what the commands save,
    // and what an opened file replaces.
    Transcript &transcript() { return *form.Memo1->transcript(); }
    QString path(const QString &name) const { return dir.filePath(name); }

    // Triggers the menu command.
    bool run(const char *action)
    {
        // The name is looked up at run time, so a renamed action shows up as false here and fails
        // the caller's QVERIFY rather than crashing.
        QAction *a = form.findChild<QAction *>(QLatin1String(action));
        if (!a)
            return false;
        a->trigger();
        return true;
    }

    // Every file and folder under dir, relative to it, in a stable order.
    QStringList entries() const
    {
        QStringList all;
        // Hidden entries and subfolders are listed too, so a stray temporary file left by a save
        // breaks the comparison.
        QDirIterator it(dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
            QDirIterator::Subdirectories);
        while (it.hasNext())
            all.append(QDir(dir.path()).relativeFilePath(it.next()));
        // The iterator promises no order; the expected lists are written sorted.
        all.sort();
        return all;
    }
};

} // namespace

// Qt Test calls initTestCase() first and runs a slot once per row of its _data partner. Tests
// build their own Handlers, so no transcript, folder or dialog answer carries over between rows.
class tst_FileHandlers : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void savedFileIsTheRecord_data();
    void savedFileIsTheRecord();
    void openTakesTheFileBytes_data();
    void openTakesTheFileBytes();
    void selectionSavedAsLetter_data();
    void selectionSavedAsLetter();

    void extension_data();
    void extension();
    void filterEntryIsRemembered();
    void replacingAsksFirst_data();
    void replacingAsksFirst();
    void unwritableReportsOnce_data();
    void unwritableReportsOnce();
    void openFailureKeepsTranscript();
    void cancelDoesNothing_data();
    void cancelDoesNothing();
};

void tst_FileHandlers::initTestCase()
{
    // unwritableReportsOnce() expects this name as the title of the error message.
    QCoreApplication::setApplicationName(QStringLiteral("Pop3desk-under-test"));
}

void tst_FileHandlers::savedFileIsTheRecord_data()
{
    QTest::addColumn<QByteArray>("block");

    QTest::newRow("NUL, lone CR, lone LF") << QByteArray("a\0b\rc\nd\n\re", 11);
    // The length is given because a QByteArray built from a plain literal stops at the first NUL
    // and would hold only "a".
    QTest::newRow("bytes 0x80 to 0xFF") << highBytes();
    QTest::newRow("CR LF pairs and a trailing lone CR") << QByteArray("+OK\r\nline\r\n.\r\n\r");
    QTest::newRow("nothing but NULs") << QByteArray(7, '\0');
}

void tst_FileHandlers::savedFileIsTheRecord()
{
    QFETCH(QByteArray, block);

    Handlers h;
    QVERIFY(h.dir.isValid());
    h.transcript().addLine("+OK ready");
    h.transcript().appendBlock(block);
    const QByteArray record = h.transcript().bytes();
    // Checks the transcript before the file: if the block were already altered here, the saved
    // file could match the record and still have lost bytes.
    QVERIFY(record.contains(block));

    h.saveName = QStringLiteral("log");
    h.saveEntry = 1;
    QVERIFY(h.run("N2"));
    QCOMPARE(h.entries(), QStringList { "log.txt" });
    QCOMPARE(readFile(h.path("log.txt")), record);

    // Read back over a different record.
    h.transcript().clear();
    h.transcript().addLine("something else");
    h.openName = QStringLiteral("log.txt");
    QVERIFY(h.run("N6"));
    QCOMPARE(h.transcript().bytes(), record);
    QVERIFY(h.errors.isEmpty());
}

void tst_FileHandlers::openTakesTheFileBytes_data()
{
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("ends with CR LF") << QByteArray("+OK\r\nSubject: x\r\n");
    QTest::newRow("ends with a lone CR") << QByteArray("line\r\nend\r");
    QTest::newRow("starts with a lone LF") << QByteArray("\nline");
    QTest::newRow("NUL and high bytes") << QByteArray("\0\0", 2) + highBytes();
    // Opening an empty file has to empty the record without an error, unlike a failed open, which
    // keeps it.
    QTest::newRow("empty file") << QByteArray();
}

void tst_FileHandlers::openTakesTheFileBytes()
{
    QFETCH(QByteArray, content);

    Handlers h;
    QVERIFY(h.dir.isValid());
    QVERIFY(writeFile(h.path("in.eml"), content));
    // With an earlier line present, the comparison below fails if the file is appended instead of
    // replacing the record.
    h.transcript().addLine("what was there before");
    h.openName = QStringLiteral("in.eml");
    QVERIFY(h.run("N6"));
    QCOMPARE(h.transcript().bytes(), content);
    QVERIFY(h.errors.isEmpty());
}

void tst_FileHandlers::selectionSavedAsLetter_data()
{
    // The pane shows "From: a", "Subject: Привет", "x␀␍y€" and an empty last line, each line
    // break one character.
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("a word") << 0 << 4 << QByteArray("From\r\n");
    // Character 6 is the "a", 7 the line break and 8 to 14 "Subject": nine characters, with the
    // single break written as CR LF.
    QTest::newRow("across a line break") << 6 << 9 << QByteArray("a\r\nSubject\r\n");
    // The first line and its break take 8 characters and "Subject: " takes 9, so the Cyrillic word
    // starts at 17. It is written one byte per letter, in Windows-1251.
    QTest::newRow("Cyrillic") << 17 << 6 << QByteArray("\xCF\xF0\xE8\xE2\xE5\xF2\r\n");
    QTest::newRow("stand-ins back to their bytes") << 24 << 5 << QByteArray("x\0\ry\x88\r\n", 7);
    // The closing CR LF is written even when the selection is empty.
    QTest::newRow("nothing selected") << 3 << 0 << QByteArray("\r\n");
}

void tst_FileHandlers::selectionSavedAsLetter()
{
    QFETCH(int, start);
    QFETCH(int, length);
    QFETCH(QByteArray, written);

    Handlers h;
    QVERIFY(h.dir.isValid());
    h.transcript().addLine("From: a");
    h.transcript().addLine("Subject: \xCF\xF0\xE8\xE2\xE5\xF2");
    h.transcript().addLine(QByteArray("x\0\ry\x88", 5));
    TranscriptMemo *memo = h.form.Memo1;
    // Table offsets count characters, so both ends are converted to memo positions. The end is
    // exclusive: 24 and 5 select characters 24 to 28.
    memo->select(memo->positionOfCharacter(start), memo->positionOfCharacter(start + length));

    h.saveName = QStringLiteral("letter");
    h.saveEntry = 1;
    QVERIFY(h.run("N5"));
    QCOMPARE(h.entries(), QStringList { "letter.eml" });
    QCOMPARE(readFile(h.path("letter.eml")), written);
}

// The entry column drives the dialog and the extension column drives withExtension(), so the two
// must describe the same filter in a row.
void tst_FileHandlers::extension_data()
{
    QTest::addColumn<QByteArray>("action");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<int>("entry");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("written");

    QTest::newRow("text: a") << QByteArray("N2") << "a" << 1 << ".txt"
                             << "a.txt";
    QTest::newRow("text: a.txt") << QByteArray("N2") << "a.txt" << 1 << ".txt"
                                 << "a.txt";
    // The extension is compared with case: ".TXT" does not count as ".txt", so another one is
    // added.
    QTest::newRow("text: a.TXT") << QByteArray("N2") << "a.TXT" << 1 << ".txt"
                                 << "a.TXT.txt";
    QTest::newRow("text: a.eml") << QByteArray("N2") << "a.eml" << 1 << ".txt"
                                 << "a.eml.txt";
    // A dot in the folder name is not taken for an extension of the file.
    QTest::newRow("text: dir.x/name") << QByteArray("N2") << "dir.x/name" << 1 << ".txt"
                                      << "dir.x/name.txt";
    QTest::newRow("all: dir.x/name") << QByteArray("N2") << "dir.x/name" << 3 << ""
                                     << "dir.x/name";
    QTest::newRow("letters in the text save: a") << QByteArray("N2") << "a" << 2 << ".eml"
                                                 << "a.eml";
    QTest::newRow("letter: a") << QByteArray("N5") << "a" << 1 << ".eml"
                               << "a.eml";
    QTest::newRow("letter: a.txt") << QByteArray("N5") << "a.txt" << 1 << ".eml"
                                   << "a.txt.eml";
    QTest::newRow("letter, all: a") << QByteArray("N5") << "a" << 2 << ""
                                    << "a";
}

void tst_FileHandlers::extension()
{
    QFETCH(QByteArray, action);
    QFETCH(QString, chosen);
    QFETCH(int, entry);
    QFETCH(QString, extension);
    QFETCH(QString, written);

    // The naming rule is checked alone first, then through the menu, which tells a wrong rule from
    // a wrong choice of extension.
    QCOMPARE(FileActions::withExtension(chosen, extension), written);

    Handlers h;
    QVERIFY(h.dir.isValid());
    QVERIFY(QDir(h.dir.path()).mkdir(QStringLiteral("dir.x")));
    h.transcript().addLine("+OK");
    h.saveName = chosen;
    h.saveEntry = entry;
    QVERIFY(h.run(action.constData()));
    QVERIFY(h.errors.isEmpty());
    // The folder is made for every row, though only some save into it, so it belongs in every
    // expected listing.
    QStringList expected { written, QStringLiteral("dir.x") };
    expected.sort();
    QCOMPARE(h.entries(), expected);
}

void tst_FileHandlers::filterEntryIsRemembered()
{
    Handlers h;
    QVERIFY(h.dir.isValid());
    h.transcript().addLine("+OK");
    const QList<int> chosen { 2, 3, 1 };
    for (int entry : chosen) {
        h.saveEntry = entry;
        h.saveName = QStringLiteral("log%1").arg(entry);
        QVERIFY(h.run("N2"));
    }
    // The first save is offered the default 1, and the next two are offered the previous answers,
    // 2 and 3. The last answer, 1, has no later dialog to appear in.
    QCOMPARE(h.offeredEntries, (QList<int> { 1, 2, 3 }));
    QCOMPARE(h.offeredFilters.first().split(QStringLiteral(";;")).size(), 3);
    QCOMPARE(h.entries(), (QStringList { "log1.txt", "log2.eml", "log3" }));
}

void tst_FileHandlers::replacingAsksFirst_data()
{
    using Files = QMap<QString, QByteArray>;
    QTest::addColumn<QString>("existing");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<Files>("files");

    QTest::newRow("refused") << "a.txt"
                             << "a" << false << QStringList { "a.txt" }
                             << Files { { "a.txt", "old" } };
    QTest::newRow("allowed") << "a.txt"
                             << "a" << true << QStringList { "a.txt" }
                             << Files { { "a.txt", "+OK new\r\n" } };
    // "a" becomes "a.txt", which does not exist yet. No question is asked, so the refusal prepared
    // in answer goes unused and the old "a" stays as it was.
    QTest::newRow("asked about the name written, not the name chosen")
        << "a"
        << "a" << false << QStringList {} << Files { { "a", "old" }, { "a.txt", "+OK new\r\n" } };
}

void tst_FileHandlers::replacingAsksFirst()
{
    using Files = QMap<QString, QByteArray>;
    QFETCH(QString, existing);
    QFETCH(QString, chosen);
    QFETCH(bool, answer);
    QFETCH(QStringList, asked);
    QFETCH(Files, files);

    Handlers h;
    QVERIFY(h.dir.isValid());
    QVERIFY(writeFile(h.path(existing), "old"));
    h.transcript().addLine("+OK new");
    h.saveName = chosen;
    h.saveEntry = 1;
    h.replace = answer;
    QVERIFY(h.run("N2"));

    QCOMPARE(h.askedToReplace, asked);
    // QMap keeps its keys sorted, which matches the order entries() returns.
    QCOMPARE(h.entries(), QStringList(files.keys()));
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(readFile(h.path(it.key())), it.value());
    // Declining to replace a file is a choice, not a failure, so it is not reported.
    QVERIFY(h.errors.isEmpty());
}

void tst_FileHandlers::unwritableReportsOnce_data()
{
    QTest::addColumn<QByteArray>("action");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<int>("entry");

    QTest::newRow("text into a missing folder") << QByteArray("N2") << "missing/a" << 1;
    QTest::newRow("letter into a missing folder") << QByteArray("N5") << "missing/a" << 1;
    // Entry 3 adds no extension, so the target is the folder itself; entry 1 would turn it into
    // "sub.txt" and the save could succeed.
    QTest::newRow("text onto a folder") << QByteArray("N2") << "sub" << 3;
}

void tst_FileHandlers::unwritableReportsOnce()
{
    QFETCH(QByteArray, action);
    QFETCH(QString, chosen);
    QFETCH(int, entry);

    Handlers h;
    QVERIFY(h.dir.isValid());
    QVERIFY(QDir(h.dir.path()).mkdir(QStringLiteral("sub")));
    h.transcript().addLine("+OK");
    h.saveName = chosen;
    h.saveEntry = entry;
    // Any question about replacing is answered yes, so a refusal cannot hide the write error.
    h.replace = true;
    QVERIFY(h.run(action.constData()));

    QCOMPARE(h.errors.size(), 1);
    QCOMPARE(h.errorTitles.first(), QCoreApplication::applicationName());
    QVERIFY2(h.errors.first().endsWith(QLatin1Char('.')), qPrintable(h.errors.first()));
    // Only the folder made above remains: the failed save leaves no partial file and does not
    // create the missing folder.
    QCOMPARE(h.entries(), QStringList { "sub" });
}

void tst_FileHandlers::openFailureKeepsTranscript()
{
    Handlers h;
    QVERIFY(h.dir.isValid());
    h.transcript().addLine("+OK kept");
    const QByteArray before = h.transcript().bytes();
    h.openName = QStringLiteral("no such file");
    QVERIFY(h.run("N6"));
    QCOMPARE(h.errors.size(), 1);
    // A failed open must leave the record untouched, so it may not be cleared before the file has
    // been read.
    QCOMPARE(h.transcript().bytes(), before);
}

void tst_FileHandlers::cancelDoesNothing_data()
{
    QTest::addColumn<QByteArray>("action");
    QTest::newRow("save transcript") << QByteArray("N2");
    QTest::newRow("save letter") << QByteArray("N5");
    QTest::newRow("open") << QByteArray("N6");
}

void tst_FileHandlers::cancelDoesNothing()
{
    QFETCH(QByteArray, action);

    // saveName and openName keep their empty defaults, which is what makes the dialogs answer with
    // a cancel.
    Handlers h;
    QVERIFY(h.dir.isValid());
    QVERIFY(writeFile(h.path("a.txt"), "old"));
    h.transcript().addLine("+OK kept");
    // Gives the letter save something to write, so a missing file is due to the cancel and not to
    // an empty selection.
    h.form.Memo1->selectAll();
    const QByteArray before = h.transcript().bytes();
    h.replace = true;
    QVERIFY(h.run(action.constData()));

    QVERIFY(h.askedToReplace.isEmpty());
    QVERIFY(h.errors.isEmpty());
    QCOMPARE(h.entries(), QStringList { "a.txt" });
    QCOMPARE(readFile(h.path("a.txt")), QByteArray("old"));
    QCOMPARE(h.transcript().bytes(), before);
    // The save commands asked for a name once; the open command is not a save.
    QCOMPARE(h.offeredEntries.size(), action == "N6" ? 0 : 1);
}

// Supplies main(). The moc include after it is needed because the Q_OBJECT class is defined in a
// .cpp file, not in a header.
QTEST_MAIN(tst_FileHandlers)
#include "tst_file_handlers.moc"
