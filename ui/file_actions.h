#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class Pop3Session;
class QUrl;
class QWidget;
class TranscriptMemo;

// The window's file and help actions: saving the transcript or its selection, opening a saved
// transcript, and showing a document of the program's. Each runs inside one guard, which hands
// an escaped error to the window's error report.
class FileActions : public QObject {
    Q_OBJECT
public:
    // How the actions ask the user for files and for leave to replace one; tests answer without
    // dialogs.
    struct Dialogs {
        // Returns the chosen name ("" when cancelled) and the chosen filter entry, counted from 1.
        std::function<QString(QWidget *parent, const QString &filter, int *entry)> saveFileName;
        std::function<QString(QWidget *parent, const QString &filter)> openFileName;
        std::function<bool(QWidget *parent, const QString &path)> confirmReplace;
        // Opens a document with the program the desktop has for it; false when it has none.
        std::function<bool(const QUrl &url)> openExternally;
    };
    static Dialogs standardDialogs();

    // The window's error report.
    using Report = std::function<void(const QString &message)>;

    FileActions(
        QWidget &window, Pop3Session &session, const TranscriptMemo &memo, Report reportError);

    const Dialogs &dialogs() const { return m_dialogs; }
    void setDialogs(const Dialogs &dialogs) { m_dialogs = dialogs; }

    // The file name a save writes to: the chosen name, with the extension of the chosen filter
    // entry appended unless the name already ends in it.
    static QString withExtension(const QString &chosen, const QString &extension);

    void saveTranscript();
    void saveSelectionAsLetter();
    void openTranscript();
    // "Сохранить время ответов...": the reply timings as CSV.
    void saveReplyTimings();
    // A document beside the program, or where an installation puts the program's documents.
    void openDocument(const QString &fileName);

private:
    void guarded(const std::function<void()> &fn);
    void saveBytes(const QString &filter, const QStringList &extensions, const QByteArray &bytes);
    void showDocument(const QString &path);

    QWidget &m_window;
    Pop3Session &m_session;
    const TranscriptMemo &m_memo;
    Report m_reportError;
    Dialogs m_dialogs = standardDialogs();
    int m_saveEntry = 1;
};
