/*
 * Shows what the session knows of its server as a plain text report. The session's
 * serverFactsChanged signal and setTimings() both lead to refresh(), which builds the whole text
 * again from the facts and the timings function. The CAPA button and the check box only pass the
 * user's wish to the session, so the report changes when the session signals, not on the click.
 */
#include "server_info_dialog.h"

#include "pop3_session.h"
#include "server_report.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

ServerInfoDialog::ServerInfoDialog(Pop3Session &session, QWidget *parent)
    : QDialog(parent)
    , m_session(session)
{
    setWindowTitle(QStringLiteral("Сведения о сервере"));
    // The server's words are text, never markup: a plain text pane shows them as they are.
    text = new QPlainTextEdit(this);
    text->setObjectName(QStringLiteral("report"));
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    capaBeforeStartTls = new QCheckBox(
        QStringLiteral("Спрашивать CAPA и до STLS (со следующего соединения)"), this);
    // Set before toggled() is connected below, so showing the session's present choice does not
    // write it back.
    capaBeforeStartTls->setChecked(session.capabilitiesBeforeStartTls());
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    capaButton = buttons->addButton(QStringLiteral("CAPA"), QDialogButtonBox::ActionRole);
    copyButton = buttons->addButton(QStringLiteral("Копировать"), QDialogButtonBox::ActionRole);
    // Push buttons in a dialog are auto-default, so Enter could otherwise press one of these.
    capaButton->setAutoDefault(false);
    copyButton->setAutoDefault(false);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addWidget(capaBeforeStartTls);
    layout->addWidget(buttons);
    resize(820, 560);

    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    connect(capaButton, &QPushButton::clicked, this, [this] { m_session.capabilities(); });
    connect(copyButton, &QPushButton::clicked, this,
        [this] { QApplication::clipboard()->setText(report()); });
    connect(capaBeforeStartTls, &QCheckBox::toggled, this,
        [this](bool on) { m_session.setCapabilitiesBeforeStartTls(on); });
    connect(&m_session, &Pop3Session::serverFactsChanged, this, &ServerInfoDialog::refresh);
    refresh();
}

void ServerInfoDialog::setTimings(std::function<QStringList()> timings)
{
    // The function is kept and called at each refresh, so whatever it captures must stay valid
    // while it is set here.
    m_timings = std::move(timings);
    refresh();
}

QString ServerInfoDialog::report() const { return text->toPlainText(); }

void ServerInfoDialog::refresh()
{
    // Calling an empty std::function throws, so an unset one is replaced by an empty list.
    text->setPlainText(
        server_report::build(m_session.serverFacts(), m_timings ? m_timings() : QStringList()));
}
