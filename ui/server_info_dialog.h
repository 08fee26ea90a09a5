#pragma once

#include <QDialog>
#include <QStringList>

#include <functional>

class Pop3Session;
class QCheckBox;
class QPlainTextEdit;
class QPushButton;

// "Вид / Сведения о сервере...": the server report as plain text, renewed whenever the session
// learns something; "CAPA" asks the server (a command in the transcript like any other),
// "Копировать" puts the report on the clipboard. It stays open beside the window.
class ServerInfoDialog : public QDialog {
    Q_OBJECT
public:
    explicit ServerInfoDialog(Pop3Session &session, QWidget *parent = nullptr);

    // Where the report's timing section comes from: the reply timings' lines, one per line.
    // None set: the section says nothing was timed.
    void setTimings(std::function<QStringList()> timings);
    // The report as shown now.
    QString report() const;
    // Makes the report again from what the session knows.
    void refresh();

    QPlainTextEdit *text = nullptr;
    QPushButton *capaButton = nullptr;
    QPushButton *copyButton = nullptr;
    // From the next connection on, with STLS: CAPA in clear before STLS too.
    QCheckBox *capaBeforeStartTls = nullptr;

private:
    Pop3Session &m_session;
    std::function<QStringList()> m_timings;
};
