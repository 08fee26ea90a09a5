#include "Main.h"
#include "cp1251.h"

#include "account_menu.h"
#include "certificate_trust_actions.h"
#include "command_dialog.h"
#include "file_actions.h"
#include "number_list_model.h"
#include "oauth_dialog.h"
#include "pop_url.h"
#include "reply_timings_view.h"
#include "saved_account.h"
#include "selection_bytes_dialog.h"
#include "server_info_dialog.h"
#include "single_line_edit.h"
#include "token_store.h"
#include "transcript_memo.h"
#include "ui_Main.h"

#include <QActionGroup>
#include <QCompleter>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontDatabase>
#include <QInputDialog>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>

// The layout is drawn for a 13-pixel text height. Where the classic face is missing, DejaVu
// Sans (which the program installs) at the size whose height is 13 pixels keeps the look and
// the transcript's row count the same on every machine. Neither face draws the Control
// Pictures (␀ ␍ ␊ ...) that text copied from the transcript carries for control bytes, where it
// is pasted into the window's fields; Unifont (installed too) is named next and draws them. The
// transcript pane itself frames those bytes' names instead (stand_in_label.h).
QFont TForm1::windowFont()
{
    const QString standIns = QStringLiteral("Unifont");
    const QStringList families = QFontDatabase::families();
    if (families.contains(QStringLiteral("MS Sans Serif"))) {
        QFont font(QStringLiteral("MS Sans Serif"));
        font.setFamilies({ QStringLiteral("MS Sans Serif"), standIns });
        font.setPixelSize(11);
        return font;
    }
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setFamilies({ QStringLiteral("DejaVu Sans"), standIns });
    font.setStyleHint(QFont::SansSerif);
    int size = 11;
    for (int px = 8; px <= 13; ++px) {
        font.setPixelSize(px);
        if (QFontMetrics(font).height() <= 13)
            size = px;
    }
    font.setPixelSize(size);
    return font;
}

TForm1::TForm1(QWidget *parent)
    : TForm1(Pop3Session::Options {}, parent)
{
}

TForm1::TForm1(const Pop3Session::Options &options, QWidget *parent)
    : QMainWindow(parent)
    , m_ui(std::make_unique<Ui::TForm1>())
{
    m_ui->setupUi(this);
    setFont(windowFont());

    Memo1 = m_ui->Memo1;
    Panel1 = m_ui->Panel1;
    btnConnect = m_ui->btnConnect;
    cbMailes = m_ui->cbMailes;
    btnTop = m_ui->btnTop;
    edPOPServer = m_ui->edPOPServer;
    Label1 = m_ui->Label1;
    edLogin = m_ui->edLogin;
    Label2 = m_ui->Label2;
    Label3 = m_ui->Label3;
    edPassword = m_ui->edPassword;
    btnLogin = m_ui->btnLogin;
    btnMail = m_ui->btnMail;
    btnLogOut = m_ui->btnLogOut;
    btnList = m_ui->btnList;
    Label4 = m_ui->Label4;
    btnDelete = m_ui->btnDelete;
    Label5 = m_ui->Label5;
    btnClear = m_ui->btnClear;
    MainMenu1 = m_ui->MainMenu1;
    N1 = m_ui->N1;
    N4 = m_ui->N4;
    Button1 = m_ui->Button1;
    menuConnection = m_ui->menuConnection;
    actionPlain = m_ui->actionPlain;
    actionPop3s = m_ui->actionPop3s;
    actionStls = m_ui->actionStls;
    actionPort = m_ui->actionPort;
    actionVerifyCertificate = m_ui->actionVerifyCertificate;
    actionCommand = m_ui->actionCommand;
    menuSignIn = m_ui->menuSignIn;
    // "Способ входа" offers the methods of the table, in its order, above the one-line form;
    // the first is chosen.
    auto *methods = new QActionGroup(this);
    methods->setObjectName(QStringLiteral("signInMethods"));
    QAction *const beforeMethods = menuSignIn->actions().value(0);
    for (const signin::MethodInfo &row : signin::Methods) {
        auto *action = new QAction(signin::title(row.method), methods);
        action->setCheckable(true);
        menuSignIn->insertAction(beforeMethods, action);
        signInActions.append(action);
    }
    signInActions.first()->setChecked(true);
    actionInitialResponse = m_ui->actionInitialResponse;
    actionCapa = m_ui->actionCapa;
    actionOAuth = m_ui->actionOAuth;
    actionClientCertificate = m_ui->actionClientCertificate;

    // The selector's items are message numbers in the order added; typed text completes to the
    // first item that begins with it, letter case ignored, and Enter adds nothing.
    m_numbers = new NumberListModel(this);
    cbMailes->setModel(m_numbers);
    auto *completer = new QCompleter(m_numbers, cbMailes);
    completer->setCompletionMode(QCompleter::InlineCompletion);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setModelSorting(QCompleter::UnsortedModel);
    cbMailes->setCompleter(completer);
    cbMailes->setInsertPolicy(QComboBox::NoInsert);
    cbMailes->setMaxVisibleItems(8);
    // After a long reply the selector may hold a million numbers: never measure them all.
    cbMailes->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    if (auto *view = qobject_cast<QListView *>(cbMailes->view()))
        view->setUniformItemSizes(true);

    // What the edits and the selector hold goes out inside one command line: no line breaks,
    // and no length limit.
    for (QLineEdit *edit : { edPOPServer, edLogin, edPassword, cbMailes->lineEdit() })
        makeSingleLine(edit);

    m_session = std::make_unique<Pop3Session>(*this, options);
    ClientSocket1 = &m_session->socket();
    m_session->routeReplies(this, &TForm1::ClientSocket1Read);
    Memo1->setTranscript(&m_session->transcript());
    m_files = new FileActions(
        *this, *m_session, *Memo1, [this](const QString &message) { reportError(message); });

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(btnConnect, &QPushButton::clicked, this, &TForm1::btnConnectClick);
    connect(btnTop, &QPushButton::clicked, this, &TForm1::btnTopClick);
    connect(btnLogin, &QPushButton::clicked, this, &TForm1::btnLoginClick);
    connect(btnList, &QPushButton::clicked, this, &TForm1::btnListClick);
    connect(btnLogOut, &QPushButton::clicked, this, &TForm1::btnLogOutClick);
    connect(btnDelete, &QPushButton::clicked, this, &TForm1::btnDeleteClick);
    connect(btnMail, &QPushButton::clicked, this, &TForm1::btnMailClick);
    connect(btnClear, &QPushButton::clicked, this, &TForm1::btnClearClick);
    connect(N4, &QAction::triggered, this, &TForm1::N4Click);
    connect(m_ui->N2, &QAction::triggered, this, &TForm1::N2Click);
    connect(m_ui->N5, &QAction::triggered, this, &TForm1::N5Click);
    connect(m_ui->N6, &QAction::triggered, this, &TForm1::N6Click);
    connect(m_ui->N9, &QAction::triggered, this, &TForm1::N9Click);
    connect(actionPort, &QAction::triggered, this, &TForm1::askPort);
    connect(actionCommand, &QAction::triggered, this, &TForm1::askCommand);
    connect(actionCapa, &QAction::triggered, this, [this] { m_session->capabilities(); });
    actionServerInfo = m_ui->actionServerInfo;
    actionListNumbers = m_ui->actionListNumbers;
    connect(actionServerInfo, &QAction::triggered, this, &TForm1::showServerInfo);
    connect(actionListNumbers, &QAction::toggled, this,
        [this](bool on) { m_session->setNumbersFromList(on); });
    for (QAction *action : std::as_const(signInActions))
        connect(action, &QAction::toggled, this, &TForm1::signInMethodChosen);
    signInMethodChosen();
    connect(actionOAuth, &QAction::triggered, this, &TForm1::showOAuthDialog);
    actionSelectionBytes = m_ui->actionSelectionBytes;
    connect(actionSelectionBytes, &QAction::triggered, this, &TForm1::showSelectionBytes);
    m_certificateTrust = new CertificateTrustActions(this, menuConnection, actionVerifyCertificate,
        *m_session, [this](const QString &message) { reportError(message); });
    m_clientCertificate = std::make_unique<ClientCertificateChoice>(*m_session, *this);
    connect(actionClientCertificate, &QAction::triggered, this,
        [this] { m_session->guarded([this] { m_clientCertificate->choose(this); }); });

    // The OAuth2 sign-in opens the person's own browser (RFC 8252 section 4.1).
    m_tokens = std::make_unique<TokenStore>();
    m_oauth = std::make_unique<OAuthAccount>(
        *m_tokens, [](const QUrl &url) { QDesktopServices::openUrl(url); });
    // The account signed in with last time, whose refresh token the keyring may hold.
    if (const std::optional<OAuthSettings> saved = loadSavedAccount())
        m_oauth->setSettings(*saved);
    menuAccounts = m_ui->menuAccounts;
    actionSaveAccount = m_ui->actionSaveAccount;
    actionRemoveAccount = m_ui->actionRemoveAccount;
    m_accounts = new AccountMenu(*this, menuAccounts, actionSaveAccount, actionRemoveAccount);
    m_accountLogin = std::make_unique<AccountLogin>(*m_session, *this, *m_oauth);
    addReplyTimings();
    m_accountLogin->setConfirmServer([this](const QString &server, const OAuthSettings &account) {
        return m_connectionDialogs.confirmTokenServer
            && m_connectionDialogs.confirmTokenServer(this, server, account);
    });

    // The window has no size limits: it can be made smaller than the panel, which then keeps
    // its controls where they are and is cut off at the window's edge instead of squeezing them.
    layout()->setSizeConstraint(QLayout::SetNoConstraint);
    Panel1->layout()->setSizeConstraint(QLayout::SetMinimumSize);

    // 577 × 515 pixels of client area below the menu bar.
    resize(577, 515 + MainMenu1->sizeHint().height());
    Memo1->setFocus(Qt::OtherFocusReason);
}

TForm1::~TForm1()
{
    // The pane must let go of the transcript before the session that owns it goes.
    Memo1->setTranscript(nullptr);
    // The dialog shows the account: it goes first.
    delete m_oauthDialog;
}

QString TForm1::applicationTitle(const QString &programPath)
{
    QString name = QFileInfo(programPath).fileName();
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    return name.left(1) + name.mid(1).toLower();
}

// --- What the session sees of the window.

QString TForm1::serverName() const { return edPOPServer->text(); }

QByteArray TForm1::userName() const { return cp1251::encode(edLogin->text()); }

QByteArray TForm1::selectorText() const { return cp1251::encode(cbMailes->currentText()); }

void TForm1::clearSelectorItems()
{
    const QString text = cbMailes->currentText();
    m_numbers->clear();
    cbMailes->setEditText(text);
}

void TForm1::clearSelectorText() { cbMailes->setEditText(QString()); }

void TForm1::appendSelectorNumbers(int last)
{
    const QString text = cbMailes->currentText();
    const int index = cbMailes->currentIndex();
    m_numbers->appendRun(last);
    if (index < 0)
        cbMailes->setEditText(text);
}

void TForm1::appendSelectorRange(int first, int last)
{
    const QString text = cbMailes->currentText();
    const int index = cbMailes->currentIndex();
    m_numbers->appendRun(first, last);
    if (index < 0)
        cbMailes->setEditText(text);
}

void TForm1::selectFirstSelectorItem()
{
    if (cbMailes->count() > 0)
        cbMailes->setCurrentIndex(0);
}

QWidget *TForm1::control(Control c) const
{
    switch (c) {
    case Control::Login:
        return btnLogin;
    case Control::LogOut:
        return btnLogOut;
    case Control::List:
        return btnList;
    case Control::Top:
        return btnTop;
    case Control::Mail:
        return btnMail;
    case Control::Delete:
        return btnDelete;
    case Control::Selector:
        return cbMailes;
    }
    return nullptr;
}

void TForm1::setControlEnabled(Control c, bool enabled) { control(c)->setEnabled(enabled); }

bool TForm1::isControlEnabled(Control c) const { return control(c)->isEnabled(); }

// The window's default error report.
void TForm1::reportError(const QString &message)
{
    m_showError(this, QCoreApplication::applicationName(), message);
}

void TForm1::setFileDialogs(const FileDialogs &dialogs)
{
    m_files->setDialogs(dialogs);
    m_showError = dialogs.showError;
}

TForm1::FileDialogs TForm1::standardFileDialogs()
{
    FileDialogs d { FileActions::standardDialogs(), {} };
    d.showError = [](QWidget *parent, const QString &title, const QString &text) {
        QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
        // The text carries what the user typed and what the system said: shown as it is, never
        // read as markup.
        box.setTextFormat(Qt::PlainText);
        box.exec();
    };
    return d;
}

// --- Handlers.

void TForm1::Button1Click() { m_session->fillMessageNumbers(); }

void TForm1::btnConnectClick() { m_session->connectToServer(); }

void TForm1::btnTopClick() { m_session->top(); }

void TForm1::btnLoginClick() { m_accountLogin->login(edLogin->text(), edPassword->text()); }

void TForm1::btnListClick() { m_session->list(); }

void TForm1::btnLogOutClick() { m_session->quit(); }

void TForm1::btnDeleteClick() { m_session->remove(); }

void TForm1::btnMailClick() { m_session->retrieve(); }

void TForm1::btnClearClick() { m_session->clearTranscript(); }

void TForm1::N4Click() { close(); }

// The timings' entries: in "Вид", and their save in "Файл" before the line above "Выход".
void TForm1::addReplyTimings()
{
    m_replyTimings = new ReplyTimingsView(*this, m_ui->menuView, Memo1, m_session->timings());
    actionSaveTimings = new QAction(QStringLiteral("Сохранить время ответов..."), this);
    actionSaveTimings->setObjectName(QStringLiteral("actionSaveTimings"));
    const QList<QAction *> file = N1->actions();
    const qsizetype exit = file.indexOf(N4);
    N1->insertAction(
        exit > 0 && file.at(exit - 1)->isSeparator() ? file.at(exit - 1) : N4, actionSaveTimings);
    connect(actionSaveTimings, &QAction::triggered, this, [this] { m_files->saveReplyTimings(); });
}

// Reply intake, under the form's name: the one function the socket's read notifications reach.
void TForm1::ClientSocket1Read() { m_session->readReply(); }

void TForm1::N2Click() { m_files->saveTranscript(); }

void TForm1::N5Click() { m_files->saveSelectionAsLetter(); }

void TForm1::N6Click() { m_files->openTranscript(); }

// No control is bound to it: the document is not shipped with the program.
void TForm1::RFC1Click() { m_files->openDocument(QStringLiteral("rfc 1939.txt")); }

void TForm1::showServerInfo()
{
    if (!m_serverInfo) {
        m_serverInfo = new ServerInfoDialog(*m_session, this);
        m_serverInfo->setTimings([this] { return m_session->timings().lines(); });
    }
    m_serverInfo->refresh();
    m_serverInfo->show();
    m_serverInfo->raise();
    m_serverInfo->activateWindow();
}

void TForm1::N9Click() { m_files->openDocument(QStringLiteral("HowWork.html")); }

void TForm1::showSelectionBytes()
{
    m_session->guarded([this] {
        if (!m_selectionBytes)
            m_selectionBytes = new SelectionBytesDialog(Memo1->editor(), this);
        m_selectionBytes->show();
        m_selectionBytes->raise();
        m_selectionBytes->activateWindow();
    });
}

// --- The connection menu.

TForm1::ConnectionDialogs TForm1::standardConnectionDialogs()
{
    ConnectionDialogs d;
    d.askPort = [](QWidget *parent, int current) {
        bool ok = false;
        const int port = QInputDialog::getInt(parent, QCoreApplication::applicationName(),
            QStringLiteral("Порт сервера (1–65535):"), current, 1, 65535, 1, &ok);
        return ok ? port : 0;
    };
    d.askCommand = [](QWidget *parent, const QStringList &history, QString *text, bool *hide) {
        CommandDialog dialog(history, *hide, parent);
        if (dialog.exec() != QDialog::Accepted)
            return false;
        *text = dialog.text();
        *hide = dialog.hideInTranscript();
        return true;
    };
    d.confirmTokenServer
        = [](QWidget *parent, const QString &server, const OAuthSettings &account) {
              return QMessageBox::question(parent, QCoreApplication::applicationName(),
                         QStringLiteral("Отправить серверу %1 токен OAuth2 учётной записи %2 "
                                        "(%3)? Токен открывает доступ ко всему почтовому ящику; "
                                        "отправляйте его только серверу этого провайдера. Ответ "
                                        "«Да» запомнится для этой учётной записи.")
                             .arg(server, account.user, account.provider))
                  == QMessageBox::Yes;
          };
    return d;
}

TForm1::ConnectionChoice TForm1::connectionChoice() const
{
    ConnectionChoice choice;
    if (actionPop3s->isChecked())
        choice.security = Security::Tls;
    else if (actionStls->isChecked())
        choice.security = Security::StartTls;
    choice.port = m_chosenPort;
    choice.verifyCertificate = actionVerifyCertificate->isChecked();
    return choice;
}

signin::Method TForm1::chosenSignInMethod() const
{
    for (qsizetype i = 0; i < signInActions.size(); ++i)
        if (signInActions[i]->isChecked())
            return signin::AllMethods[i];
    return signin::Method::UserPass;
}

TForm1::SignInChoice TForm1::signInChoice() const
{
    return { chosenSignInMethod(), actionInitialResponse->isChecked() };
}

QString TForm1::offeredMark() { return QStringLiteral("  (предлагает сервер)"); }

void TForm1::showSignInOffers(const SignInOffers &offers)
{
    for (qsizetype i = 0; i < signInActions.size(); ++i) {
        const signin::Method method = signin::AllMethods[i];
        const QByteArray sasl = signin::saslName(method);
        const bool offered = method == signin::Method::Apop
            ? offers.apop
            : !sasl.isEmpty() && offers.sasl.contains(sasl);
        signInActions[i]->setText(signin::title(method) + (offered ? offeredMark() : QString()));
    }
}

void TForm1::chooseSignInMethod(signin::Method method)
{
    for (qsizetype i = 0; i < signInActions.size(); ++i) {
        if (signin::AllMethods[i] == method)
            signInActions[i]->setChecked(true);
    }
}

void TForm1::startWith(const QString &account, const QString &url)
{
    m_session->guarded([&] {
        if (!m_accounts->problems().isEmpty())
            reportError(m_accounts->problems().join(u'\n'));
        if (!account.isEmpty())
            m_accounts->choose(account);
        if (!url.isEmpty()) {
            QString error;
            if (const std::optional<PopUrl> pop = parsePopUrl(url, &error))
                m_accounts->apply(*pop);
            else
                reportError(error);
        }
    });
}

void TForm1::signInMethodChosen()
{
    // The one-line form is there only where the method has an AUTH line that can carry it.
    actionInitialResponse->setEnabled(signin::allowsInitialResponse(chosenSignInMethod()));
}

void TForm1::askPort()
{
    m_session->guarded([this] {
        const int port = m_connectionDialogs.askPort(this, m_session->portFor(connectionChoice()));
        if (port >= 1 && port <= 65535)
            m_chosenPort = quint16(port);
    });
}

void TForm1::askCommand()
{
    m_session->guarded([this] {
        QString text;
        bool hide = m_session->hidesNextCommand();
        if (!m_connectionDialogs.askCommand(this, m_commandHistory, &text, &hide))
            return;
        // Secrets stay out of the offered history as they stay out of the transcript: what the
        // user hid, and every line of a hidden sign-in.
        hide = hide || m_session->hidesNextCommand();
        if (!hide && !text.isEmpty()) {
            m_commandHistory.removeAll(text);
            m_commandHistory.prepend(text);
        }
        m_session->sendCommand(cp1251::encode(text), hide);
    });
}

void TForm1::showOAuthDialog()
{
    m_session->guarded([this] {
        // One dialog for the run, not modal: the sign-in goes on while the browser has the focus.
        if (!m_oauthDialog)
            m_oauthDialog = new OAuthDialog(*m_oauth, *m_tokens, this);
        m_oauthDialog->offerUser(edLogin->text());
        m_oauthDialog->show();
        m_oauthDialog->raise();
        m_oauthDialog->activateWindow();
    });
}
