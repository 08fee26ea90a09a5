#pragma once

#include "account_passwords.h"
#include "saved_accounts.h"

#include <QObject>
#include <QStringList>

#include <functional>

class QAction;
class QMenu;
class QWidget;
class TForm1;
struct PopUrl;

// "Соединение / Учётные записи": one entry per saved account, then "Сохранить учётную
// запись..." and "Удалить учётную запись...". Choosing an account fills the window's fields and
// menu choices, and its password (when kept) comes from the keyring into the password field;
// nothing is sent until Connect. A POP URL fills them the same way.
class AccountMenu : public QObject {
    Q_OBJECT
public:
    // How the menu asks; tests answer without dialogs.
    struct Dialogs {
        // The name to save under (`name` comes in as a suggestion) and whether to keep the
        // password in the keyring; false when cancelled.
        std::function<bool(
            QWidget *parent, const QStringList &names, QString *name, bool *remember)>
            askSave;
        // The account to remove, or "" when cancelled.
        std::function<QString(QWidget *parent, const QStringList &names)> askRemove;
    };
    static Dialogs standardDialogs();

    AccountMenu(TForm1 &window, QMenu *menu, QAction *save, QAction *remove,
        AccountFile file = AccountFile());

    void setDialogs(const Dialogs &dialogs) { m_dialogs = dialogs; }
    const QList<SavedAccount> &accounts() const { return m_loaded.accounts; }
    // What the last read of the file refused, in words.
    const QStringList &problems() const { return m_loaded.problems; }

    // Reads the file anew and remakes the entries.
    void reload();
    // Fills the window from the saved account `name`; false, with the error report, when the
    // file holds none by that name.
    bool choose(const QString &name);
    // Fills the window from a POP URL: server, mode and port, and the user and the sign-in
    // method where it names them.
    void apply(const PopUrl &url);
    void saveCurrent();
    void removeOne();

signals:
    // The chosen account's password has been looked up (and put into the field when found).
    void passwordLookedUp();
    // A save or a removal is complete, the keyring's part included.
    void stored();

private:
    SavedAccount fromWindow(const QString &name) const;
    void fill(const SavedAccount &account);
    void store(const QList<SavedAccount> &accounts, const std::function<void()> &then);
    void report(const QString &message);

    TForm1 &m_window;
    QMenu *m_menu;
    QAction *m_beforeAccounts; // the separator above "Сохранить учётную запись..."
    AccountFile m_file;
    AccountPasswords m_passwords;
    LoadedAccounts m_loaded;
    QList<QAction *> m_entries;
    Dialogs m_dialogs = standardDialogs();
    int m_lookup = 0; // the latest choice: a password that arrives for an older one is dropped
};
