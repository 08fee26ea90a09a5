/*
 * Picks the client certificate for the session, reads it and hands it over. Both the dialog and a
 * saved account lead to use(), which calls loadAside() until the files load, fail or the user
 * gives up, asking for a passphrase between tries. The reading runs in a worker thread while a
 * local event loop keeps the window alive, so use() can be entered again and guards against it
 * with m_reading. The identity and its two paths change together: either all are set after a
 * successful load, or presentNone() empties them and the session's identity.
 */
#include "client_certificate.h"

#include "pop3_session.h"
#include "session_view.h"

#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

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
    // Returns false when cancelled. The typed text is converted to UTF-8, and then this function's
    // own QString is overwritten with spaces.
    d.askPassphrase = [](QWidget *parent, const QString &prompt, QByteArray *passphrase) {
        bool ok = false;
        QString text = QInputDialog::getText(parent, QStringLiteral("Сертификат клиента"), prompt,
            QLineEdit::Password, QString(), &ok);
        *passphrase = text.toUtf8();
        text.fill(QLatin1Char(' '));
        return ok;
    };
    d.showReading = [](QWidget *parent, const std::function<void()> &cancel) -> QWidget * {
        // A range of 0 to 0 makes the bar a busy indicator, as the reading reports no progress.
        auto *progress = new QProgressDialog(QStringLiteral("Чтение сертификата клиента..."),
            QStringLiteral("Отмена"), 0, 0, parent);
        progress->setWindowTitle(QStringLiteral("Сертификат клиента"));
        progress->setWindowModality(Qt::WindowModal);
        // By default QProgressDialog waits before it appears. The caller has already waited, so it
        // is shown at once.
        progress->setMinimumDuration(0);
        // The dialog deletes itself when closed, so the caller must hold it in a QPointer.
        progress->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(progress, &QProgressDialog::canceled, progress, cancel);
        progress->show();
        return progress;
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
    // The dialog works on copies, so cancelling it leaves the current certificate and paths in
    // use.
    QString certificate = m_certificatePath;
    QString key = m_keyPath;
    if (!m_dialogs.chooseFiles(parent, m_identity.subject(), &certificate, &key))
        return;
    use(parent, certificate, key);
}

// The first try uses an empty passphrase, which is enough for an unencrypted key. For an encrypted
// one the load answers PassphraseNeeded, the user is asked and the loop tries again. A wrong
// passphrase repeats this without limit until the load succeeds, fails otherwise or the question
// is cancelled. A blank certificate path means that no certificate is to be presented.
void ClientCertificateChoice::use(QWidget *parent, const QString &certificate, const QString &key)
{
    // One reading at a time: the window answers while the files are read, menus included.
    if (m_reading)
        return;
    if (certificate.trimmed().isEmpty()) {
        presentNone();
        return;
    }
    m_reading = true;
    // Resets the flag on every way out, exceptions included. Otherwise one early return would
    // block all later choices.
    const auto done = qScopeGuard([this] { m_reading = false; });
    // Drops the previous certificate as well, so after a failed choice the session does not go on
    // presenting the old one unnoticed.
    auto refused = [&](const QString &why) {
        presentNone();
        m_view.reportError(Pop3Session::reportText(QStringLiteral("Сертификат клиента не выбран: ")
            + Pop3Session::reportText(why) + QStringLiteral(" Серверу не предъявляется никакой")));
    };
    QByteArray passphrase;
    for (;;) {
        std::optional<ClientIdentity::Outcome> read
            = loadAside(parent, certificate, key, passphrase);
        // Each passphrase serves one try. It is overwritten before clear() releases the memory,
        // and the variable is empty for the next answer.
        passphrase.fill('\0');
        passphrase.clear();
        if (!read) {
            refused(QStringLiteral("чтение файлов прервано"));
            return;
        }
        ClientIdentity::Outcome &outcome = *read;
        switch (outcome.status) {
        case ClientIdentity::Status::Loaded:
            // The paths are stored only now, so they always name the files the current identity
            // was read from.
            m_identity = outcome.identity;
            m_certificatePath = certificate;
            m_keyPath = key;
            m_session.setClientIdentity(m_identity);
            return;
        case ClientIdentity::Status::Failed:
            refused(outcome.why);
            return;
        case ClientIdentity::Status::PassphraseNeeded:
        case ClientIdentity::Status::WrongPassphrase:
            if (!m_dialogs.askPassphrase(
                    parent, outcome.why + QStringLiteral(". Пароль:"), &passphrase)) {
                refused(QStringLiteral("пароль не введён"));
                return;
            }
            // Leaves the switch, not the loop: the next round loads with the passphrase just
            // typed.
            break;
        }
    }
}

// Returns the load's outcome, or nullopt when the user stopped waiting. To the caller it is an
// ordinary blocking call, though window events are handled meanwhile. The outcome is shared with
// the worker, so a worker that has been given up still has a valid place to write its result.
std::optional<ClientIdentity::Outcome> ClientCertificateChoice::loadAside(
    QWidget *parent, const QString &certificate, const QString &key, const QByteArray &passphrase)
{
    // The worker owns its copies; the outcome is read only once it has finished, or never.
    auto outcome = std::make_shared<ClientIdentity::Outcome>();
    QThread *worker
        = QThread::create([outcome, certificate, key, pass = QByteArray(passphrase)]() mutable {
              *outcome = ClientIdentity::load(certificate, key, pass);
              pass.fill('\0');
          });
    QEventLoop loop;
    bool finished = false;
    // With `loop` as the context, the handler runs in this thread, so `finished` needs no lock.
    // The connection ends with the loop, so a worker that finishes after a cancel does not touch
    // these locals.
    QObject::connect(worker, &QThread::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    QPointer<QWidget> shown;
    // The progress window opens only if the reading takes longer than ReadingShownAfterMs, so
    // quick files cause no flicker.
    QTimer later;
    later.setSingleShot(true);
    QObject::connect(&later, &QTimer::timeout, &loop, [&] {
        if (m_dialogs.showReading)
            shown = m_dialogs.showReading(parent, [waiting = QPointer<QEventLoop>(&loop)] {
                if (waiting)
                    waiting->quit();
            });
    });
    // Started after the connections are made, so that finished() can't be missed. A very fast
    // worker is no problem either, as its queued signal waits for loop.exec().
    worker->start();
    later.start(ReadingShownAfterMs);
    loop.exec();
    later.stop();
    // `shown` is null if the window never opened or has already deleted itself. Closing a
    // QProgressDialog emits canceled(), which here merely quits a loop that has already ended.
    if (shown)
        shown->close();
    if (!finished)
        return std::nullopt; // given up: the worker ends on its own and deletes itself
    // Moving the result out is allowed because the worker wrote it before it finished and does not
    // use it again.
    return std::move(*outcome);
}

// The session is given the empty identity too. Clearing the members alone would leave it with the
// old one.
void ClientCertificateChoice::presentNone()
{
    m_identity = {};
    m_certificatePath.clear();
    m_keyPath.clear();
    m_session.setClientIdentity(m_identity);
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
    // Builds one line of the form and stores the new field in the member passed by reference. The
    // browse button gets the field's pointer, which stays valid as long as the dialog.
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
    // A ResetRole button triggers neither accepted() nor rejected(), so it needs its own handler.
    // That one empties both fields and accepts, and ClientCertificateChoice::use() takes the empty
    // path as a wish to present none.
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

// Trimmed, so a field holding only spaces counts as empty.
QString ClientCertificateDialog::certificatePath() const { return m_certificate->text().trimmed(); }

QString ClientCertificateDialog::keyPath() const { return m_key->text().trimmed(); }

// The file dialog starts from the path already in the field. Cancelling it returns an empty
// string, and the field then keeps its text.
void ClientCertificateDialog::browse(QLineEdit *field, const QString &title, const QString &filter)
{
    const QString chosen = QFileDialog::getOpenFileName(this, title, field->text(), filter);
    if (!chosen.isEmpty())
        field->setText(chosen);
}
