/*
 * Carries out the window's save, open and help commands. The actions run their bodies through
 * guarded(), and the helpers signal failure by throwing FileError, whose text goes through
 * Pop3Session::errorText to m_reportError. The saves differ in the bytes and filters they hand to
 * saveBytes, which asks for a name, settles the extension, asks about replacing and writes. They
 * share m_saveEntry, the filter entry last chosen, counted from 1. Questions to the user go
 * through m_dialogs, so the steps stay the same whoever answers.
 */
#include "file_actions.h"

#include "handler_guard.h"
#include "pop3_session.h"
#include "transcript_memo.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSaveFile>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

// A file that could not be written, opened, read or found: what the error report says.
class FileError : public std::runtime_error {
public:
    explicit FileError(const QString &message)
        : std::runtime_error(message.toStdString())
    {
    }
};

// The filters of the file dialogs, and the extension each entry stands for.
const QString textFilter = QStringLiteral("Текст (*.txt);;Письма (*.eml);;Все (*.*)");
// Runs parallel to the entries of the filter above: entry 3 is index 2, whose empty extension
// leaves the name as typed. A new filter entry needs its extension at the same place.
const QStringList textExtensions { QStringLiteral(".txt"), QStringLiteral(".eml"), QString() };
const QString letterFilter = QStringLiteral("Письма (*.eml);;Все (*.*)");
const QStringList letterExtensions { QStringLiteral(".eml"), QString() };
const QString csvFilter = QStringLiteral("Таблицы CSV (*.csv);;Все (*.*)");
const QStringList csvExtensions { QStringLiteral(".csv"), QString() };

} // namespace

FileActions::FileActions(
    QWidget &window, Pop3Session &session, const TranscriptMemo &memo, Report reportError)
    : QObject(&window)
    , m_window(window)
    , m_session(session)
    , m_memo(memo)
    , m_reportError(std::move(reportError))
{
}

FileActions::Dialogs FileActions::standardDialogs()
{
    Dialogs d;
    // The entry is read to preselect a filter and written back once the dialog is accepted. A
    // selected filter not found in the list gives -1 + 1 = 0, which saveBytes clamps to 1.
    d.saveFileName = [](QWidget *parent, const QString &filter, int *entry) {
        QFileDialog dialog(parent);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilter(filter);
        // The extension comes from the chosen entry, and replacing is asked about afterwards,
        // for the name that will really be written.
        dialog.setOption(QFileDialog::DontConfirmOverwrite);
        const QStringList filters = filter.split(QStringLiteral(";;"));
        if (*entry >= 1 && *entry <= filters.size())
            dialog.selectNameFilter(filters.at(*entry - 1));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return QString();
        *entry = int(filters.indexOf(dialog.selectedNameFilter())) + 1;
        return dialog.selectedFiles().constFirst();
    };
    d.openFileName = [](QWidget *parent, const QString &filter) {
        return QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
    };
    d.confirmReplace = [](QWidget *parent, const QString &path) {
        return QMessageBox::question(parent, QCoreApplication::applicationName(),
                   QStringLiteral("Файл %1 уже существует. Заменить его?")
                       .arg(QDir::toNativeSeparators(path)))
            == QMessageBox::Yes;
    };
    d.openExternally = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    return d;
}

// With ".txt", "/mail.d/letter" becomes "/mail.d/letter.txt", because its dot lies before the last
// slash. "letter.eml" becomes "letter.eml.txt", and since the comparison minds letter case,
// "letter.TXT" becomes "letter.TXT.txt". An empty extension returns the name unchanged.
QString FileActions::withExtension(const QString &chosen, const QString &extension)
{
    // The name's own extension runs from its last dot after the last folder separator.
    const qsizetype slash = chosen.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = chosen.lastIndexOf(QLatin1Char('.'));
    const QString own = dot > slash ? chosen.mid(dot) : QString();
    return own == extension ? chosen : chosen + extension;
}

void FileActions::guarded(const std::function<void()> &fn)
{
    runGuarded(
        fn, [this](const std::exception *error) { m_reportError(Pop3Session::errorText(error)); });
}

void FileActions::saveBytes(
    const QString &filter, const QStringList &extensions, const QByteArray &bytes)
{
    // The remembered entry may come from a longer filter: 3 from the transcript's list becomes 2
    // for the letter list, which has two entries.
    int entry = std::clamp(m_saveEntry, 1, int(extensions.size()));
    const QString chosen = m_dialogs.saveFileName(&m_window, filter, &entry);
    if (chosen.isEmpty())
        return;
    entry = std::clamp(entry, 1, int(extensions.size()));
    // Remembered before the question about replacing, so the choice stays even when the user
    // declines.
    m_saveEntry = entry;
    const QString path = withExtension(chosen, extensions.at(entry - 1));
    if (QFileInfo::exists(path) && !m_dialogs.confirmReplace(&m_window, path))
        return;
    // Written whole or not at all: a failed save leaves an existing file as it was.
    QSaveFile file(path);
    // The new content replaces the old at commit(). When an earlier step fails the chain stops,
    // and QSaveFile discards what it wrote when destroyed. A short write counts as a failure.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw FileError(QStringLiteral("Не удалось записать файл %1: %2")
                            .arg(QDir::toNativeSeparators(path), file.errorString()));
}

void FileActions::saveTranscript()
{
    guarded([this] { saveBytes(textFilter, textExtensions, m_session.transcript().bytes()); });
}

void FileActions::saveReplyTimings()
{
    guarded([this] {
        // Its own filter starts at CSV, and leaves the transcript's choice as it was.
        const int kept = std::exchange(m_saveEntry, 1);
        const QByteArray csv = m_session.timings().csv();
        try {
            // saveBytes overwrites m_saveEntry with the CSV choice, so the kept value is put back
            // whether it returns or throws.
            saveBytes(csvFilter, csvExtensions, csv);
        } catch (...) {
            m_saveEntry = kept;
            throw;
        }
        m_saveEntry = kept;
    });
}

void FileActions::saveSelectionAsLetter()
{
    guarded([this] {
        const QByteArray selected = m_memo.selectedBytes();
        // CR LF is added whatever the selection ends with.
        saveBytes(letterFilter, letterExtensions, selected + "\r\n");
    });
}

void FileActions::openTranscript()
{
    guarded([this] {
        const QString path = m_dialogs.openFileName(&m_window, textFilter);
        if (path.isEmpty())
            return;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw FileError(QStringLiteral("Не удалось открыть файл %1: %2")
                                .arg(QDir::toNativeSeparators(path), file.errorString()));
        const QByteArray bytes = file.readAll();
        // readAll() returns what it got even after an error, so the error state is what reveals a
        // partial read. The session is handed the bytes after this check.
        if (file.error() != QFileDevice::NoError)
            throw FileError(QStringLiteral("Не удалось прочитать файл %1: %2")
                                .arg(QDir::toNativeSeparators(path), file.errorString()));
        m_session.loadTranscript(bytes);
    });
}

void FileActions::openDocument(const QString &fileName)
{
    guarded([&] {
        const QString dir = QCoreApplication::applicationDirPath();
        // The file beside the program wins when both exist. For a program in /opt/x/bin the second
        // candidate lies in /opt/x/share/pop3desk. The error below names the first.
        const QStringList candidates { dir + QLatin1Char('/') + fileName,
            dir + QStringLiteral("/../share/pop3desk/") + fileName };
        for (const QString &path : candidates) {
            if (QFileInfo::exists(path)) {
                // A desktop may have no program for the document (a fresh one has none for
                // HTML): then it is shown in a window of the program's own.
                const QString absolute = QFileInfo(path).absoluteFilePath();
                if (!m_dialogs.openExternally(QUrl::fromLocalFile(absolute)))
                    showDocument(absolute);
                return;
            }
        }
        throw FileError(
            QStringLiteral("Не найден файл %1").arg(QDir::toNativeSeparators(candidates.first())));
    });
}

// Keeps one window per path: an open one is found by its object name and "path" property and
// brought forward. A closed one deletes itself, so the next request builds it anew.
void FileActions::showDocument(const QString &path)
{
    const QString name = QStringLiteral("documentWindow");
    for (auto *shown : m_window.findChildren<QDialog *>(name, Qt::FindDirectChildrenOnly)) {
        if (shown->property("path").toString() == path) {
            shown->raise();
            shown->activateWindow();
            return;
        }
    }
    auto *window = new QDialog(&m_window);
    window->setObjectName(name);
    window->setProperty("path", path);
    window->setAttribute(Qt::WA_DeleteOnClose);
    auto *browser = new QTextBrowser(window);
    browser->setOpenExternalLinks(true);
    browser->setSource(QUrl::fromLocalFile(path));
    // An empty document after setSource() is taken as a failed load, so a file with no content is
    // reported the same way.
    if (browser->document()->isEmpty()) {
        // Deleted by hand, browser included: it was never shown, so no closing would free it, and
        // it would otherwise live as long as the main window.
        delete window;
        throw FileError(
            QStringLiteral("Не удалось открыть %1").arg(QDir::toNativeSeparators(path)));
    }
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, window);
    connect(buttons, &QDialogButtonBox::rejected, window, &QDialog::close);
    auto *layout = new QVBoxLayout(window);
    layout->addWidget(browser);
    layout->addWidget(buttons);
    const QString title = browser->documentTitle();
    window->setWindowTitle(title.isEmpty() ? QFileInfo(path).fileName() : title);
    window->resize(640, 560);
    window->show();
}
