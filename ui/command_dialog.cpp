#include "command_dialog.h"

#include "single_line_edit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

CommandDialog::CommandDialog(const QStringList &history, bool alwaysHidden, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Команда"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Команда серверу (без CR LF):"), this));

    m_field = new QComboBox(this);
    m_field->setEditable(true);
    m_field->setInsertPolicy(QComboBox::NoInsert);
    m_field->addItems(history);
    m_field->setCurrentIndex(-1);
    m_field->setMinimumContentsLength(40);
    // One line only, like the window's own fields: a pasted line break is dropped; anything that
    // still holds one is refused by the session.
    makeSingleLine(m_field->lineEdit());
    layout->addWidget(m_field);

    m_hide = new QCheckBox(QStringLiteral("Скрыть в протоколе"), this);
    if (alwaysHidden) {
        // The server is in the middle of a hidden sign-in: this line is part of it.
        m_hide->setChecked(true);
        m_hide->setEnabled(false);
        m_hide->setToolTip(QStringLiteral("Строка продолжает скрытый вход (AUTH)"));
    }
    layout->addWidget(m_hide);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_field, &QComboBox::currentTextChanged, this, &CommandDialog::onTextEdited);
    m_field->setFocus();
}

bool CommandDialog::carriesSecret(const QString &text)
{
    return text.startsWith(QLatin1String("PASS"), Qt::CaseInsensitive)
        || text.startsWith(QLatin1String("APOP"), Qt::CaseInsensitive)
        || text.startsWith(QLatin1String("AUTH"), Qt::CaseInsensitive);
}

void CommandDialog::onTextEdited(const QString &text)
{
    if (carriesSecret(text))
        m_hide->setChecked(true);
}

QString CommandDialog::text() const { return m_field->currentText(); }

bool CommandDialog::hideInTranscript() const { return m_hide->isChecked(); }
