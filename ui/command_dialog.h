#pragma once

#include <QDialog>
#include <QStringList>

class QCheckBox;
class QComboBox;

// Asks for one POP3 command typed by hand: an editable field that offers this run's earlier
// commands, and whether to hide it in the transcript. Hiding is ticked by itself for PASS, APOP
// and AUTH, whose arguments are secrets, and is fixed on for a line of a hidden sign-in.
class CommandDialog : public QDialog {
    Q_OBJECT
public:
    explicit CommandDialog(
        const QStringList &history, bool alwaysHidden = false, QWidget *parent = nullptr);

    QString text() const;
    bool hideInTranscript() const;

    // Whether a command carries a secret: it begins with PASS, APOP or AUTH, in any letter case.
    static bool carriesSecret(const QString &text);

    QComboBox *field() const { return m_field; }
    QCheckBox *hideBox() const { return m_hide; }

private:
    void onTextEdited(const QString &text);

    QComboBox *m_field = nullptr;
    QCheckBox *m_hide = nullptr;
};
