#pragma once

#include "account_login.h"
#include "client_certificate.h"
#include "file_actions.h"
#include "oauth_account.h"
#include "pop3_session.h"
#include "session_view.h"

#include <QMainWindow>
#include <functional>
#include <memory>

namespace Ui {
class TForm1;
}
class AccountMenu;
class CertificateTrustActions;
class NumberListModel;
class OAuthDialog;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class ServerInfoDialog;
class SelectionBytesDialog;
class ReplyTimingsView;
class TokenStore;
class TranscriptMemo;

// The program's one window: the input panel, the transcript pane and the menu, bound to one
// POP3 session. Each handler is one guarded call into the session.
class TForm1 : public QMainWindow, public SessionView {
    Q_OBJECT
public:
    // How the window asks the user for files and shows its error report; tests answer without
    // dialogs.
    struct FileDialogs : FileActions::Dialogs {
        std::function<void(QWidget *parent, const QString &title, const QString &text)> showError;
    };

    explicit TForm1(QWidget *parent = nullptr);
    TForm1(const Pop3Session::Options &options, QWidget *parent = nullptr);
    ~TForm1() override;

    Pop3Session &session() { return *m_session; }
    void setFileDialogs(const FileDialogs &dialogs);
    static FileDialogs standardFileDialogs();

    // The title the error report carries: the program file's name without its folder and
    // without everything from its first dot, every character after the first in lower case.
    static QString applicationTitle(const QString &programPath);
    // The font of every control and of the transcript pane.
    static QFont windowFont();

    // SessionView
    QString serverName() const override;
    QByteArray userName() const override;
    QByteArray selectorText() const override;
    void clearSelectorItems() override;
    void clearSelectorText() override;
    void appendSelectorNumbers(int last) override;
    void appendSelectorRange(int first, int last) override;
    void selectFirstSelectorItem() override;
    void setControlEnabled(Control control, bool enabled) override;
    bool isControlEnabled(Control control) const override;
    void reportError(const QString &message) override;
    ConnectionChoice connectionChoice() const override;
    SignInChoice signInChoice() const override;
    void showSignInOffers(const SignInOffers &offers) override;

    // The components, by the names the program has always used.
    TranscriptMemo *Memo1 = nullptr;
    QFrame *Panel1 = nullptr;
    QPushButton *btnConnect = nullptr;
    QComboBox *cbMailes = nullptr;
    QPushButton *btnTop = nullptr;
    QLineEdit *edPOPServer = nullptr;
    QLabel *Label1 = nullptr;
    QLineEdit *edLogin = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label3 = nullptr;
    QLineEdit *edPassword = nullptr;
    QPushButton *btnLogin = nullptr;
    QPushButton *btnMail = nullptr;
    QPushButton *btnLogOut = nullptr;
    QPushButton *btnList = nullptr;
    QLabel *Label4 = nullptr;
    QPushButton *btnDelete = nullptr;
    QLabel *Label5 = nullptr;
    QPushButton *btnClear = nullptr;
    QMenuBar *MainMenu1 = nullptr;
    QMenu *N1 = nullptr;
    QAction *N4 = nullptr;
    ClientSocket *ClientSocket1 = nullptr;
    QPushButton *Button1 = nullptr;

public slots:
    void Button1Click();
    void ClientSocket1Read();
    void btnConnectClick();
    void btnTopClick();
    void btnLoginClick();
    void btnListClick();
    void btnLogOutClick();
    void btnDeleteClick();
    void btnMailClick();
    void btnClearClick();
    void N4Click();
    void N2Click();
    void N5Click();
    void N6Click();
    void RFC1Click();
    void N9Click();

    // The connection menu: "Порт...", "Команда..." and "Вход через OAuth2...".
    void askPort();
    void askCommand();
    void showOAuthDialog();

public:
    // How the connection menu asks for a port and for a command; tests answer without dialogs.
    // askPort returns the new port, or 0 when cancelled. askCommand returns false when
    // cancelled; `hide` comes in true when the command will be hidden whatever is chosen (a line
    // of a hidden sign-in), and goes out as the user's choice.
    struct ConnectionDialogs {
        std::function<int(QWidget *parent, int current)> askPort;
        std::function<bool(QWidget *parent, const QStringList &history, QString *text, bool *hide)>
            askCommand;
        // Whether the OAuth2 account's token may go to `server`, which is not one of its
        // provider's known servers; a yes is kept with the account.
        std::function<bool(QWidget *parent, const QString &server, const OAuthSettings &account)>
            confirmTokenServer;
    };
    void setConnectionDialogs(const ConnectionDialogs &dialogs) { m_connectionDialogs = dialogs; }
    static ConnectionDialogs standardConnectionDialogs();

    // "Соединение", between "Файл" and "Справка" (in the form). Nothing of it is kept between
    // runs.
    QMenu *menuConnection = nullptr;
    QAction *actionPlain = nullptr;
    QAction *actionPop3s = nullptr;
    QAction *actionStls = nullptr;
    QAction *actionPort = nullptr;
    QAction *actionVerifyCertificate = nullptr;
    QAction *actionClientCertificate = nullptr;
    // "Сертификат клиента...": what it chose, and how it asks (tests answer without dialogs).
    ClientCertificateChoice &clientCertificate() { return *m_clientCertificate; }
    QAction *actionCommand = nullptr;
    // "Способ входа": the methods, one checked, in the order of signin::Methods (made from it);
    // whether the first step rides on the AUTH line. "Возможности сервера (CAPA)".
    QMenu *menuSignIn = nullptr;
    QList<QAction *> signInActions;
    QAction *actionInitialResponse = nullptr;
    QAction *actionCapa = nullptr;
    // The text a method's entry gains when the server offers it.
    static QString offeredMark();
    QAction *actionOAuth = nullptr;
    // "Учётные записи": the saved accounts, "Сохранить учётную запись...", "Удалить ...".
    QMenu *menuAccounts = nullptr;
    QAction *actionSaveAccount = nullptr;
    QAction *actionRemoveAccount = nullptr;
    AccountMenu &accountMenu() { return *m_accounts; }

    // The port "Порт..." chose (0: the mode's own), as a saved account or a POP URL sets it.
    void setChosenPort(quint16 port) { m_chosenPort = port; }
    void chooseSignInMethod(signin::Method method);

    // What the command line asked for, once the window is shown: the saved account `account`
    // and then the POP URL `url` fill the fields (either may be empty). Whatever the accounts
    // file holds that cannot be used is reported here.
    void startWith(const QString &account, const QString &url);

    // The OAuth2 sign-in: its account and dialog (made at first use).
    OAuthAccount &oauthAccount() { return *m_oauth; }
    OAuthDialog *oauthDialog() const { return m_oauthDialog; }
    // "Доверять сертификату сервера..." and "Доверенные сертификаты...", after "Проверять
    // сертификат сервера".
    CertificateTrustActions *certificateTrust() const { return m_certificateTrust; }
    // "Вид / Время ответов", "Вид / Ход длинного ответа" and "Файл / Сохранить время
    // ответов...".
    ReplyTimingsView *replyTimings() const { return m_replyTimings; }
    QAction *actionSaveTimings = nullptr;

    // "Вид": "Сведения о сервере..." (its dialog made at first use) and "Номера из ответа
    // LIST" (checkable, off).
    QAction *actionServerInfo = nullptr;
    QAction *actionListNumbers = nullptr;
    void showServerInfo();
    ServerInfoDialog *serverInfoDialog() const { return m_serverInfo; }
    // "Вид / Байты выделения...": the selection's bytes, in a window that stays open beside this
    // one (made at first use).
    QAction *actionSelectionBytes = nullptr;
    void showSelectionBytes();
    SelectionBytesDialog *selectionBytesDialog() const { return m_selectionBytes; }

private:
    signin::Method chosenSignInMethod() const;
    void signInMethodChosen();
    void addReplyTimings();

    QWidget *control(Control c) const;

    std::unique_ptr<Ui::TForm1> m_ui;
    std::unique_ptr<Pop3Session> m_session;
    NumberListModel *m_numbers = nullptr;
    FileActions *m_files = nullptr;
    std::function<void(QWidget *parent, const QString &title, const QString &text)> m_showError
        = standardFileDialogs().showError;
    ConnectionDialogs m_connectionDialogs = standardConnectionDialogs();
    quint16 m_chosenPort = 0; // 0 until "Порт..." is used
    QStringList m_commandHistory; // this run's commands typed by hand, newest first
    std::unique_ptr<TokenStore> m_tokens;
    std::unique_ptr<OAuthAccount> m_oauth;
    OAuthDialog *m_oauthDialog = nullptr;
    SelectionBytesDialog *m_selectionBytes = nullptr;
    CertificateTrustActions *m_certificateTrust = nullptr;
    AccountMenu *m_accounts = nullptr;
    ServerInfoDialog *m_serverInfo = nullptr;
    ReplyTimingsView *m_replyTimings = nullptr;
    std::unique_ptr<AccountLogin> m_accountLogin; // goes before the account and the session
    std::unique_ptr<ClientCertificateChoice> m_clientCertificate;
};
