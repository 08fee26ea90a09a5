/*
 * Lets the user accept a server certificate that failed its check, and shows the exceptions made
 * so far. The session announces a change in its refused certificate, which enables or disables the
 * trust action. Triggering that action builds a question from the certificate's details, asks it
 * through a replaceable dialog and, on a yes, records the fingerprint for that host and port in
 * the session's CertificateTrust. Both actions run under runGuarded(), so an exception ends as an
 * error report.
 */
#include "certificate_trust_actions.h"

#include "handler_guard.h"
#include "trusted_certificates_dialog.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QMessageBox>

CertificateTrustActions::Dialogs CertificateTrustActions::standardDialogs()
{
    Dialogs d;
    d.confirmTrust = [](QWidget *parent, const QString &question) {
        QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), question,
            QMessageBox::Yes | QMessageBox::No, parent);
        // With No as the default button, pressing Enter out of habit does not grant trust.
        box.setDefaultButton(QMessageBox::No);
        // Selectable text lets the user copy the fingerprint and compare it with one obtained
        // another way.
        box.setTextInteractionFlags(Qt::TextSelectableByMouse);
        return box.exec() == QMessageBox::Yes;
    };
    d.showList = [](QWidget *parent, const CertificateTrust &trust) {
        TrustedCertificatesDialog dialog(trust, parent);
        dialog.exec();
    };
    return d;
}

CertificateTrustActions::CertificateTrustActions(QWidget *window, QMenu *menu, QAction *after,
    Pop3Session &session, std::function<void(const QString &)> reportError)
    : QObject(window)
    , m_window(window)
    , m_session(session)
    , m_reportError(std::move(reportError))
{
    m_trust = new QAction(QStringLiteral("Доверять сертификату сервера..."), this);
    m_trust->setObjectName(QStringLiteral("actionTrustCertificate"));
    m_trust->setEnabled(false);
    m_list = new QAction(QStringLiteral("Доверенные сертификаты..."), this);
    m_list->setObjectName(QStringLiteral("actionTrustedCertificates"));
    const QList<QAction *> actions = menu->actions();
    // Finds the entry that follows `after`, since insertActions() inserts before a given action.
    // If `after` is last or not in the menu, `before` is null and both actions are appended at the
    // end.
    const qsizetype at = actions.indexOf(after);
    QAction *before = at >= 0 ? actions.value(at + 1) : nullptr;
    menu->insertActions(before, { m_trust, m_list });

    // The action's state follows the session, so it is disabled again when the session no longer
    // holds a refused certificate.
    connect(&session, &Pop3Session::refusedCertificateChanged, this,
        [this] { m_trust->setEnabled(m_session.refusedCertificate().has_value()); });
    connect(m_trust, &QAction::triggered, this, [this] {
        runGuarded([this] { trustRefused(); },
            [this](const std::exception *) {
                m_reportError(QStringLiteral("Не удалось сохранить исключение для сертификата"));
            });
    });
    connect(m_list, &QAction::triggered, this, [this] {
        runGuarded([this] { m_dialogs.showList(m_window, m_session.certificateTrust()); },
            [this](const std::exception *) {
                m_reportError(QStringLiteral("Не удалось показать доверенные сертификаты"));
            });
    });
}

QString CertificateTrustActions::question(const Pop3Session::RefusedCertificate &refused)
{
    const TlsDetails &d = refused.details;
    // With the port as text, arg() takes host and port together and fills both places in one pass,
    // so a "%2" inside the host would stay as it is.
    const QString port = QString::number(refused.port);
    QString text = QStringLiteral("Сертификат сервера %1 (порт %2) не прошёл проверку.\n\n")
                       .arg(refused.host, port);
    text += QStringLiteral("Сертификат: %1\n").arg(d.subject);
    text += QStringLiteral("Альтернативные имена: %1\n")
                .arg(d.alternativeNames.isEmpty() ? QStringLiteral("нет") : d.alternativeNames);
    text += QStringLiteral("Издатель: %1\n").arg(d.issuer);
    text += QStringLiteral("Действителен: с %1 по %2\n").arg(d.notBefore, d.notAfter);
    text += QStringLiteral("SHA-256: %1\n").arg(d.fingerprint);
    text += QStringLiteral("Причина: %1\n\n").arg(d.checkFailure);
    // Shown only when this server already has an exception for another certificate, since a yes
    // now replaces that one.
    if (!d.trustedFingerprint.isEmpty())
        text += QStringLiteral("Прежде вы доверились другому сертификату этого сервера (%1), "
                               "SHA-256: %2. Новое доверие его заменит.\n\n")
                    .arg(d.trustedOn, d.trustedFingerprint);
    text += QStringLiteral("Доверять этому сертификату для сервера %1 и порта %2? Будет принят "
                           "только он, только для этого сервера и порта; проверка остальных "
                           "сертификатов не меняется.")
                .arg(refused.host, port);
    return text;
}

void CertificateTrustActions::trustRefused()
{
    // A copy is taken because the dialog runs its own event loop, during which the session may
    // change. What gets stored is then the same certificate the question described.
    const std::optional<Pop3Session::RefusedCertificate> refused = m_session.refusedCertificate();
    if (!refused)
        return;
    // The exception is keyed by the fingerprint's bytes. If the text yields none, there is nothing
    // to match later and the user is not asked.
    const QByteArray sha256 = sha256FromText(refused->details.fingerprint);
    if (sha256.isEmpty())
        return;
    if (!m_dialogs.confirmTrust || !m_dialogs.confirmTrust(m_window, question(*refused)))
        return;
    // trust() returns an error text, empty on success. After a failure the action stays enabled,
    // so the user can try again.
    const QString failure = m_session.certificateTrust().trust({ refused->host, refused->port,
        sha256, QDateTime::currentDateTimeUtc(), refused->details.subject });
    if (!failure.isEmpty()) {
        m_reportError(failure);
        return;
    }
    m_trust->setEnabled(false);
}
