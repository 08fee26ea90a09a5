#include "client_certificate.h"

#include "pop3_session.h"
#include "session_view.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

ClientCertificateChoice::Dialogs ClientCertificateChoice::standardDialogs()
{
    Dialogs d;
    d.chooseFiles
        = [](QWidget *parent, const QString &current, QString *certificate, QString *key) {
              ClientCertificateDialog dialog(*certificate, *key, current, parent);
              if (dialog.exec() != QDialog::Accepted)
                  return false;
              *certificate = dialog.certificatePath();
              *key = dialog.keyPath();
              return true;
          };
    d.askPassphrase = [](QWidget *parent, const QString &prompt, QByteArray *passphrase) {
        bool ok = false;
        QString text = QInputDialog::getText(parent, QStringLiteral("Сертификат клиента"), prompt,
            QLineEdit::Password, QString(), &ok);
        *passphrase = text.toUtf8();
        text.fill(QLatin1Char(' '));
        return ok;
    };
    return d;
}

ClientCertificateChoice::ClientCertificateChoice(Pop3Session &session, SessionView &view)
    : m_session(session)
    , m_view(view)
{
}

void ClientCertificateChoice::choose(QWidget *parent)
{
    QString certificate = m_certificatePath;
    QString key = m_keyPath;
    if (!m_dialogs.chooseFiles(parent, m_identity.subject(), &certificate, &key))
        return;
    use(parent, certificate, key);
}

void ClientCertificateChoice::use(QWidget *parent, const QString &certificate, const QString &key)
{
    if (certificate.trimmed().isEmpty()) {
        m_identity = {};
        m_certificatePath.clear();
        m_keyPath.clear();
        m_session.setClientIdentity(m_identity);
        return;
    }
    QByteArray passphrase;
    for (;;) {
        ClientIdentity::Outcome outcome = ClientIdentity::load(certificate, key, passphrase);
        passphrase.fill('\0');
        passphrase.clear();
        switch (outcome.status) {
        case ClientIdentity::Status::Loaded:
            m_identity = outcome.identity;
            m_certificatePath = certificate;
            m_keyPath = key;
            m_session.setClientIdentity(m_identity);
            return;
        case ClientIdentity::Status::Failed:
            m_view.reportError(Pop3Session::reportText(
                QStringLiteral("Сертификат клиента не выбран: %1").arg(outcome.why)));
            return;
        case ClientIdentity::Status::PassphraseNeeded:
        case ClientIdentity::Status::WrongPassphrase:
            if (!m_dialogs.askPassphrase(
                    parent, outcome.why + QStringLiteral(". Пароль:"), &passphrase))
                return;
            break;
        }
    }
}

ClientCertificateDialog::ClientCertificateDialog(
    const QString &certificate, const QString &key, const QString &current, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Сертификат клиента"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Сертификат, который предъявляется серверу, "
                                                "если тот его запросит (PEM или PKCS#12):"),
        this));
    auto *form = new QFormLayout;
    layout->addLayout(form);
    auto row = [&](QLineEdit *&field, const QString &label, const QString &text,
                   const QString &title, const QString &filter) {
        field = new QLineEdit(text, this);
        field->setMinimumWidth(field->fontMetrics().averageCharWidth() * 48);
        auto *button = new QPushButton(QStringLiteral("Обзор..."), this);
        auto *line = new QHBoxLayout;
        line->addWidget(field);
        line->addWidget(button);
        form->addRow(label, line);
        QLineEdit *target = field;
        connect(button, &QPushButton::clicked, this,
            [this, target, title, filter] { browse(target, title, filter); });
    };
    row(m_certificate, QStringLiteral("Сертификат:"), certificate,
        QStringLiteral("Сертификат клиента"),
        QStringLiteral("Сертификаты (*.pem *.crt *.cer *.p12 *.pfx);;Все файлы (*)"));
    row(m_key, QStringLiteral("Закрытый ключ:"), key, QStringLiteral("Закрытый ключ"),
        QStringLiteral("Ключи (*.pem *.key);;Все файлы (*)"));
    layout->addWidget(new QLabel(
        QStringLiteral("Ключ отдельным файлом — только к сертификату в PEM; пустое поле: ключ в "
                       "том же файле."),
        this));
    layout->addWidget(
        new QLabel(current.isEmpty() ? QStringLiteral("Сейчас не предъявляется никакой.")
                                     : QStringLiteral("Сейчас предъявляется: %1").arg(current),
            this));

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    QPushButton *none
        = buttons->addButton(QStringLiteral("Не предъявлять"), QDialogButtonBox::ResetRole);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(none, &QPushButton::clicked, this, [this] {
        m_certificate->clear();
        m_key->clear();
        accept();
    });
}

QString ClientCertificateDialog::certificatePath() const { return m_certificate->text().trimmed(); }

QString ClientCertificateDialog::keyPath() const { return m_key->text().trimmed(); }

void ClientCertificateDialog::browse(QLineEdit *field, const QString &title, const QString &filter)
{
    const QString chosen = QFileDialog::getOpenFileName(this, title, field->text(), filter);
    if (!chosen.isEmpty())
        field->setText(chosen);
}
