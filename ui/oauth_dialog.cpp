/*
 * Lets the user fill in the OAuth2 settings and drive an account's sign-in. The constructor fills
 * the fields from the account or a preset; signing in collects them with settings() and hands them
 * to the account before starting it. The account answers through signals: progress adds a line to
 * the step log, finished refreshes the controls. The dialog keeps no state of the flow itself, and
 * updateControls() reads it from the account, so it has to run after whatever may change that
 * state.
 */
#include "oauth_dialog.h"

#include "oauth_account.h"
#include "provider_presets.h"
#include "single_line_edit.h"
#include "token_store.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTime>
#include <QVBoxLayout>

OAuthDialog::OAuthDialog(OAuthAccount &account, TokenStore &store, QWidget *parent)
    : QDialog(parent)
    , m_account(account)
{
    setWindowTitle(QStringLiteral("Вход через OAuth2"));
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    layout->addLayout(form);

    m_provider = new QComboBox(this);
    for (const ProviderPreset &preset : providerPresets())
        m_provider->addItem(preset.name);
    // Makes a one-line field of common width; the mode is there for the client secret, which is
    // masked.
    auto line = [this](QLineEdit::EchoMode mode = QLineEdit::Normal) {
        auto *edit = new QLineEdit(this);
        edit->setEchoMode(mode);
        edit->setMinimumWidth(420);
        makeSingleLine(edit);
        return edit;
    };
    m_authorization = line();
    m_token = line();
    m_revocation = line();
    m_revocation->setPlaceholderText(QStringLiteral("если провайдер его даёт (RFC 7009)"));
    m_scope = line();
    m_clientId = line();
    m_clientSecret = line(QLineEdit::Password);
    m_clientSecret->setPlaceholderText(QStringLiteral("если провайдер выдал его программе"));
    m_user = line();
    form->addRow(QStringLiteral("Провайдер:"), m_provider);
    form->addRow(QStringLiteral("Адрес авторизации:"), m_authorization);
    form->addRow(QStringLiteral("Адрес выдачи токенов:"), m_token);
    form->addRow(QStringLiteral("Адрес отзыва токенов:"), m_revocation);
    form->addRow(QStringLiteral("Область доступа (scope):"), m_scope);
    form->addRow(QStringLiteral("Идентификатор клиента:"), m_clientId);
    form->addRow(QStringLiteral("Секрет клиента:"), m_clientSecret);
    form->addRow(QStringLiteral("Пользователь:"), m_user);

    m_expiry = new QLabel(this);
    form->addRow(QStringLiteral("Токен доступа:"), m_expiry);
    m_steps = new QPlainTextEdit(this);
    m_steps->setReadOnly(true);
    m_steps->setMinimumHeight(120);
    layout->addWidget(m_steps);

    auto *buttons = new QDialogButtonBox(this);
    // The action role keeps the dialog open after a click, so the steps stay in view. The Close
    // button has the reject role and reaches QDialog::reject through the rejected signal.
    m_signIn = buttons->addButton(QStringLiteral("Войти"), QDialogButtonBox::ActionRole);
    m_forget = buttons->addButton(QStringLiteral("Забыть"), QDialogButtonBox::ActionRole);
    m_cancel = buttons->addButton(QStringLiteral("Прервать"), QDialogButtonBox::ActionRole);
    buttons->addButton(QDialogButtonBox::Close);
    layout->addWidget(buttons);

    // Connected after the combo box was filled: the first addItem() already made entry 0 current,
    // and that change ran no slot. This is why the constructor calls presetChosen(0) itself.
    connect(m_provider, &QComboBox::currentIndexChanged, this, &OAuthDialog::presetChosen);
    connect(m_signIn, &QPushButton::clicked, this, &OAuthDialog::signIn);
    connect(m_forget, &QPushButton::clicked, this, &OAuthDialog::forget);
    connect(m_cancel, &QPushButton::clicked, &m_account, &OAuthAccount::cancel);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(&m_account, &OAuthAccount::progress, this, &OAuthDialog::showStep);
    connect(&m_account, &OAuthAccount::finished, this, &OAuthDialog::updateControls);
    // The notice goes into the step log, since it limits how long the token is kept but does not
    // end the sign-in here.
    connect(&store, &TokenStore::keyringUnavailable, this, [this](const QString &reason) {
        showStep(QStringLiteral("Связка ключей недоступна (%1): токен обновления хранится только "
                                "до конца работы программы.")
                     .arg(reason));
    });

    // What the account already knows (the dialog may be opened again), else the first preset.
    const OAuthSettings known = m_account.settings();
    // An empty token endpoint is the sign that the account has not been set up.
    if (known.tokenEndpoint.isEmpty()) {
        presetChosen(0);
    } else {
        const int preset = m_provider->findText(known.provider);
        // Without the blocker, selecting the entry would run presetChosen() and put the preset's
        // endpoints and scope into the fields. They are to show the account's own values, which
        // may have been edited by hand.
        const QSignalBlocker quiet(m_provider);
        // A provider name not in the list gives -1 and selects the last entry: with four entries,
        // index 3.
        m_provider->setCurrentIndex(preset < 0 ? m_provider->count() - 1 : preset);
        m_authorization->setText(known.authorizationEndpoint.toString());
        m_token->setText(known.tokenEndpoint.toString());
        m_revocation->setText(known.revocationEndpoint.toString());
        m_scope->setText(known.scope);
        m_clientId->setText(known.clientId);
        m_clientSecret->setText(known.clientSecret);
        m_user->setText(known.user);
    }
    updateControls();
}

// A name already in the field, typed or taken from the account, is kept.
void OAuthDialog::offerUser(const QString &user)
{
    if (m_user->text().isEmpty())
        m_user->setText(user);
}

OAuthSettings OAuthDialog::settings() const
{
    // Addresses, scope, client ID and user lose the blanks around them, as pasted text often
    // brings some. The secret is taken exactly as typed, because a blank may belong to it. The
    // confirmed servers start empty and are copied from the account when the keyring keys match.
    OAuthSettings typed { .provider = m_provider->currentText(),
        .authorizationEndpoint = QUrl(m_authorization->text().trimmed()),
        .tokenEndpoint = QUrl(m_token->text().trimmed()),
        .scope = m_scope->text().trimmed(),
        .clientId = m_clientId->text().trimmed(),
        .clientSecret = m_clientSecret->text(),
        .user = m_user->text().trimmed(),
        .revocationEndpoint = QUrl(m_revocation->text().trimmed()),
        .confirmedServers = {} };
    // The servers confirmed for the account stay with it while it is the same account.
    if (typed.keyringKey() == m_account.settings().keyringKey())
        typed.confirmedServers = m_account.settings().confirmedServers;
    return typed;
}

// Client ID, secret and user stay as they are, since a preset does not supply them. An index
// outside the list, such as the -1 of a combo box with no selection, changes nothing.
void OAuthDialog::presetChosen(int index)
{
    if (index < 0 || index >= providerPresets().size())
        return;
    const ProviderPreset &preset = providerPresets()[index];
    m_authorization->setText(preset.authorizationEndpoint.toString());
    m_token->setText(preset.tokenEndpoint.toString());
    m_revocation->setText(preset.revocationEndpoint.toString());
    m_scope->setText(preset.scope);
}

void OAuthDialog::signIn()
{
    // settings() is evaluated first and compares the fields with the account's present settings,
    // so confirmed servers are carried over before those settings are replaced.
    m_account.setSettings(settings());
    m_account.signIn();
    updateControls();
}

void OAuthDialog::forget()
{
    // What the account holds goes, whatever the fields have been edited to since.
    m_account.forget();
    updateControls();
}

void OAuthDialog::showStep(const QString &step)
{
    m_steps->appendPlainText(QStringLiteral("%1  %2").arg(
        QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), step));
    // A step may come with a change in the account's state, so the buttons and the expiry are read
    // again.
    updateControls();
}

// While the account is busy, cancelling is the one action offered and the fields are locked, so
// they go on showing what the running sign-in was started with.
void OAuthDialog::updateControls()
{
    const bool busy = m_account.isBusy();
    m_signIn->setEnabled(!busy);
    m_forget->setEnabled(!busy);
    m_cancel->setEnabled(busy);
    for (QWidget *field : std::initializer_list<QWidget *> { m_provider, m_authorization, m_token,
             m_revocation, m_scope, m_clientId, m_clientSecret, m_user })
        field->setEnabled(!busy);
    // Three cases: no token, a token whose expiry is not known, and a token with an expiry, shown
    // in local time.
    if (m_account.accessToken().isEmpty())
        m_expiry->setText(QStringLiteral("нет"));
    else if (!m_account.expiry().isValid())
        m_expiry->setText(QStringLiteral("получен, срок провайдер не сообщил"));
    else
        m_expiry->setText(QStringLiteral("действителен до %1")
                              .arg(m_account.expiry().toLocalTime().toString(
                                  QStringLiteral("dd.MM.yyyy HH:mm:ss"))));
}
