/*
 * Carries connection settings between the main window's widgets, the accounts file and the
 * keyring. Saving and removing both reread the file, ask through replaceable dialogs, edit a copy
 * of the list and hand it to store(), which writes the file and remakes the menu entries.
 * Passwords take a separate path through m_passwords, whose answers arrive in callbacks, so
 * passwordLookedUp() and stored() tell listeners when such work has ended. The list in m_loaded is
 * a snapshot of the last reading, and choosing an entry searches that snapshot without touching
 * the file.
 */
#include "account_menu.h"

#include "Main.h"
#include "client_certificate.h"
#include "pop_url.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

// The separator is created first because reload() inserts the entries before it. That puts the
// accounts above it and the save and remove actions below. The closing reload() needs m_file and
// m_beforeAccounts already set.
AccountMenu::AccountMenu(
    TForm1 &window, QMenu *menu, QAction *save, QAction *remove, AccountFile file)
    : QObject(&window)
    , m_window(window)
    , m_menu(menu)
    , m_beforeAccounts(menu->insertSeparator(save))
    , m_file(std::move(file))
{
    // The handler runs inside the session's guarded(), as do the other menu handlers here.
    connect(save, &QAction::triggered, this,
        [this] { m_window.session().guarded([this] { saveCurrent(); }); });
    connect(remove, &QAction::triggered, this,
        [this] { m_window.session().guarded([this] { removeOne(); }); });
    reload();
}

void AccountMenu::report(const QString &message) { m_window.reportError(message); }

void AccountMenu::reload()
{
    m_loaded = m_file.load();
    // Deleting a QAction also takes it out of the menu, so the old entries need no separate
    // removal. The list is cleared at once so that it holds no dangling pointers.
    qDeleteAll(m_entries);
    m_entries.clear();
    for (const SavedAccount &account : std::as_const(m_loaded.accounts)) {
        // The name as it is: an '&' in it is no shortcut.
        auto *entry
            = new QAction(QString(account.name).replace(u'&', QStringLiteral("&&")), m_menu);
        // The handler keeps a copy of the name, not a reference to the account, because the next
        // reload() replaces m_loaded. The name is looked up again when the entry is clicked.
        const QString name = account.name;
        connect(entry, &QAction::triggered, this,
            [this, name] { m_window.session().guarded([this, name] { choose(name); }); });
        m_menu->insertAction(m_beforeAccounts, entry);
        m_entries.append(entry);
    }
    // With no accounts there is nothing to separate, so the line is hidden. It stays in the menu
    // as the insertion point for later entries.
    m_beforeAccounts->setVisible(!m_entries.isEmpty());
}

// Names are compared exactly, letter case included. The search uses the list from the last
// reload(), so an account added to the file since then is not found.
bool AccountMenu::choose(const QString &name)
{
    for (const SavedAccount &account : std::as_const(m_loaded.accounts)) {
        if (account.name == name) {
            fill(account);
            return true;
        }
    }
    report(QStringLiteral("Учётной записи «%1» нет в %2.").arg(name, m_file.path()));
    return false;
}

// Sets the visible fields first, then the client certificate, then the password. The certificate
// files are read again only when a path differs from the one in use, which spares the user another
// passphrase question for the same files.
void AccountMenu::fill(const SavedAccount &account)
{
    TForm1 &w = m_window;
    w.edPOPServer->setText(account.server);
    w.edLogin->setText(account.user);
    // The password of the previous choice must not stay beside the new user name while the keyring
    // is being asked, or when it holds none.
    w.edPassword->clear();
    switch (account.security) {
    case Security::Plain:
        w.actionPlain->setChecked(true);
        break;
    case Security::Tls:
        w.actionPop3s->setChecked(true);
        break;
    case Security::StartTls:
        w.actionStls->setChecked(true);
        break;
    }
    w.setChosenPort(account.port);
    w.actionVerifyCertificate->setChecked(account.verifyCertificate);
    w.chooseSignInMethod(account.method);
    w.actionInitialResponse->setChecked(account.initialResponse);
    if (account.oauth)
        w.oauthAccount().setSettings(*account.oauth);
    // The list of exceptions ("Доверенные сертификаты...") is the one truth: the exception
    // saved with the account is never written back into it, so one the user removed stays
    // removed.
    if (account.clientCertificate != w.clientCertificate().certificatePath()
        || account.clientKey != w.clientCertificate().keyPath())
        w.clientCertificate().use(&w, account.clientCertificate, account.clientKey);

    // Numbers this choice so that a late keyring answer can be recognised. If account A gets 1 and
    // B is chosen before A's answer comes, m_lookup is 2 and A's callback returns without touching
    // the field or emitting the signal.
    const int lookup = ++m_lookup;
    // Here the signal is emitted before fill() returns, so a listener has to be connected before
    // the account is chosen.
    if (!account.passwordKept) {
        emit passwordLookedUp();
        return;
    }
    m_passwords.read(account.name,
        [this, lookup, name = account.name](
            const std::optional<QString> &password, const QString &error) {
            if (lookup != m_lookup)
                return;
            // There are three outcomes: a password found, an error from the keyring, or neither,
            // which means that the keyring answered but has no such entry. The signal follows in
            // all three.
            if (password) {
                m_window.edPassword->setText(*password);
            } else if (!error.isEmpty()) {
                report(QStringLiteral("Пароль учётной записи «%1» не прочитан из связки ключей: %2")
                           .arg(name, error));
            } else {
                report(QStringLiteral("В связке ключей нет пароля учётной записи «%1».").arg(name));
            }
            emit passwordLookedUp();
        });
}

// An empty user or an absent method in the URL leaves the window's current value as it is.
void AccountMenu::apply(const PopUrl &url)
{
    TForm1 &w = m_window;
    w.edPOPServer->setText(url.host);
    if (!url.user.isEmpty())
        w.edLogin->setText(url.user);
    (url.security == Security::Tls ? w.actionPop3s : w.actionPlain)->setChecked(true);
    w.setChosenPort(url.port);
    if (url.method)
        w.chooseSignInMethod(*url.method);
}

// Builds the account from the window's present state. passwordKept starts as false, and
// saveCurrent() sets it from the user's answer.
SavedAccount AccountMenu::fromWindow(const QString &name) const
{
    TForm1 &w = m_window;
    const TForm1::ConnectionChoice connection = w.connectionChoice();
    const TForm1::SignInChoice signIn = w.signInChoice();
    SavedAccount account { .name = name,
        .server = w.edPOPServer->text(),
        .user = w.edLogin->text(),
        .security = connection.security,
        .port = connection.port,
        .verifyCertificate = connection.verifyCertificate,
        .method = signIn.method,
        .initialResponse = signIn.initialResponse,
        .passwordKept = false,
        .oauth = std::nullopt };
    // A trusted certificate is filed under server and port, so the port comes from portFor() for
    // this connection.
    account.trustedCertificate
        = w.session().certificateTrust().find(account.server, w.session().portFor(connection));
    account.clientCertificate = w.clientCertificate().certificatePath();
    account.clientKey = w.clientCertificate().keyPath();
    const OAuthSettings &oauth = w.oauthAccount().settings();
    // OAuth settings are saved only when no field is missing. The client secret is cleared in the
    // account's copy, so it does not reach the file while the window's own settings keep it.
    if (oauth.missingFields().isEmpty()) {
        account.oauth = oauth;
        account.oauth->clientSecret.clear();
    }
    return account;
}

// Writes the whole list, then runs `then` for the keyring's part. When the file can't be written,
// `then` is skipped and stored() is emitted here. On success `then` has to see to stored() itself.
void AccountMenu::store(const QList<SavedAccount> &accounts, const std::function<void()> &then)
{
    if (const QString failure = m_file.save(accounts); !failure.isEmpty()) {
        report(failure);
        emit stored();
        return;
    }
    reload();
    then();
}

void AccountMenu::saveCurrent()
{
    // Starts from what the file holds now, since the whole list is written back and an outdated
    // snapshot would undo changes made elsewhere.
    reload();
    if (m_loaded.fileRefused) {
        report(m_loaded.problems.join(u'\n')
            + QStringLiteral("\nУчётная запись не сохранена: файл был бы заменён."));
        return;
    }
    QStringList names;
    for (const SavedAccount &account : std::as_const(m_loaded.accounts))
        names.append(account.name);
    QString name = m_window.edLogin->text().isEmpty()
        ? m_window.edPOPServer->text()
        : m_window.edLogin->text() + u'@' + m_window.edPOPServer->text();
    bool remember = false;
    if (!m_dialogs.askSave(&m_window, names, &name, &remember))
        return;
    name = name.trimmed();
    if (name.isEmpty())
        return;
    // The limit applies to new names only. With MaxAccounts entries saved, replacing one of them
    // still works because the count does not grow.
    if (names.size() >= AccountFile::MaxAccounts && !names.contains(name)) {
        report(QStringLiteral("Учётных записей уже %1: удалите одну, прежде чем сохранять новую.")
                   .arg(AccountFile::MaxAccounts));
        return;
    }

    SavedAccount account = fromWindow(name);
    account.passwordKept = remember;
    QList<SavedAccount> accounts = m_loaded.accounts;
    // An account of the same name is replaced, not duplicated. The new one goes to the end, and
    // the keyring callback below relies on that when it uses accounts.last().
    accounts.removeIf([&](const SavedAccount &a) { return a.name == name; });
    accounts.append(account);

    const QString password = m_window.edPassword->text();
    if (!remember) {
        // An account saved anew without its password leaves none behind in the keyring.
        store(accounts,
            [this, name] { m_passwords.remove(name, [this](const QString &) { emit stored(); }); });
        return;
    }
    // The keyring first: the file says the password is kept only once it is.
    m_passwords.write(name, password, [this, accounts, name](const QString &error) mutable {
        // When the keyring fails, the account is still saved, but marked as having no kept
        // password, so that choosing it later does not look for one.
        if (!error.isEmpty()) {
            accounts.last().passwordKept = false;
            report(QStringLiteral("Связка ключей недоступна (%1): пароль не сохранён нигде. "
                                  "Учётная запись «%2» сохранена без пароля.")
                       .arg(error, name));
        }
        store(accounts, [this] { emit stored(); });
    });
}

void AccountMenu::removeOne()
{
    reload();
    QStringList names;
    for (const SavedAccount &account : std::as_const(m_loaded.accounts))
        names.append(account.name);
    if (names.isEmpty()) {
        report(QStringLiteral("Сохранённых учётных записей нет."));
        return;
    }
    const QString name = m_dialogs.askRemove(&m_window, names);
    // An answer that is not among the offered names is treated like a cancelled dialog.
    if (name.isEmpty() || !names.contains(name))
        return;
    QList<SavedAccount> accounts = m_loaded.accounts;
    accounts.removeIf([&](const SavedAccount &a) { return a.name == name; });
    // The keyring entry goes only after the file has been written. If the write fails, the account
    // stays in the file together with its password.
    store(accounts,
        [this, name] { m_passwords.remove(name, [this](const QString &) { emit stored(); }); });
}

AccountMenu::Dialogs AccountMenu::standardDialogs()
{
    Dialogs d;
    // `name` and `remember` are written only when the dialog is accepted, so a cancelled one
    // leaves the caller's values alone.
    d.askSave = [](QWidget *parent, const QStringList &names, QString *name, bool *remember) {
        QDialog dialog(parent);
        dialog.setWindowTitle(QStringLiteral("Сохранить учётную запись"));
        auto *form = new QFormLayout(&dialog);
        auto *nameField = new QLineEdit(*name, &dialog);
        form->addRow(QStringLiteral("Имя:"), nameField);
        auto *keep = new QCheckBox(QStringLiteral("Запомнить пароль в связке ключей"), &dialog);
        form->addRow(keep);
        auto *note = new QLabel(QStringLiteral("Сервер, пользователь, режим, порт, проверка "
                                               "сертификата, способ входа, доверенный сертификат "
                                               "сервера и файлы сертификата клиента сохраняются "
                                               "в файле; пароль — только в связке ключей, если "
                                               "отмечено."),
            &dialog);
        note->setWordWrap(true);
        form->addRow(note);
        auto *buttons
            = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, &dialog);
        form->addRow(buttons);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        // Save is disabled for a blank name, and its label changes to "Заменить" when the trimmed
        // name is already taken, which is the only warning before an account is overwritten.
        const auto check = [&] {
            const QString text = nameField->text().trimmed();
            buttons->button(QDialogButtonBox::Save)->setEnabled(!text.isEmpty());
            buttons->button(QDialogButtonBox::Save)
                ->setText(names.contains(text) ? QStringLiteral("Заменить")
                                               : QStringLiteral("Сохранить"));
        };
        QObject::connect(nameField, &QLineEdit::textChanged, &dialog, check);
        // textChanged is not emitted for the text the field was created with, so the suggested
        // name needs this first check.
        check();
        if (dialog.exec() != QDialog::Accepted)
            return false;
        *name = nameField->text();
        *remember = keep->isChecked();
        return true;
    };
    d.askRemove = [](QWidget *parent, const QStringList &names) {
        bool ok = false;
        // The list is not editable, so the user can only pick one of `names`.
        const QString name = QInputDialog::getItem(parent, QCoreApplication::applicationName(),
            QStringLiteral("Удалить учётную запись (и её пароль в связке ключей):"), names, 0,
            false, &ok);
        return ok ? name : QString();
    };
    return d;
}
