// "Соединение / Сертификат клиента...": the files and the passphrase as the window asks for them
// (answered by the test), what a choice that fails leaves behind, and Login by AUTH EXTERNAL with
// the chosen certificate against Dovecot asking for one.

#include "Main.h"
#include "client_certificates.h"
#include "cp1251.h"
#include "dovecot_server.h"
#include "skip.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>

using File = ClientCertificates::File;

namespace {

// Made up for the test; it reaches openssl in its environment only.
const QByteArray Passphrase = "correct horse, battery staple";

struct Window {
    TForm1 form;
    QStringList reports;
    std::pair<QString, QString> files; // what the file dialog answers
    bool filesChosen = true;
    QList<QByteArray> passphrases; // what the passphrase dialog answers in turn; then cancel
    QStringList prompts; // what the passphrase dialog was asked
    int readingShown = 0; // how often the reading's progress was shown
    bool giveUpReading = false; // "Отмена" on the reading's progress as soon as it shows

    explicit Window(const DovecotServer &dovecot)
        : form(options(dovecot))
    {
        TForm1::FileDialogs files = TForm1::standardFileDialogs();
        files.showError
            = [this](QWidget *, const QString &, const QString &text) { reports.append(text); };
        form.setFileDialogs(files);
        ClientCertificateChoice::Dialogs dialogs;
        dialogs.chooseFiles
            = [this](QWidget *, const QString &, QString *certificate, QString *key) {
                  std::tie(*certificate, *key) = this->files;
                  return filesChosen;
              };
        dialogs.askPassphrase = [this](QWidget *, const QString &prompt, QByteArray *passphrase) {
            prompts.append(prompt);
            if (passphrases.isEmpty())
                return false;
            *passphrase = passphrases.takeFirst();
            return true;
        };
        dialogs.showReading = [this](QWidget *, const std::function<void()> &cancel) -> QWidget * {
            ++readingShown;
            if (giveUpReading)
                cancel();
            return nullptr;
        };
        form.clientCertificate().setDialogs(dialogs);
    }
    static Pop3Session::Options options(const DovecotServer &dovecot)
    {
        Pop3Session::Options o;
        o.port = dovecot.port();
        o.tlsPort = dovecot.tlsPort();
        o.extraCaCertificates = { dovecot.caCertificate() };
        return o;
    }
    void choose(const QString &certificate, const QString &key, QList<QByteArray> answers = {})
    {
        files = { certificate, key };
        passphrases = std::move(answers);
        form.actionClientCertificate->trigger();
    }
    QByteArray record() { return form.session().transcript().bytes(); }
};

} // namespace

class tst_ClientCertificateWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void choose_data();
    void choose();
    void readingGivenUp();
    void externalLogin();
    void dialog_data();
    void dialog();

private:
    DovecotServer m_dovecot;
    ClientCertificates m_files;
};

void tst_ClientCertificateWindow::initTestCase()
{
    if (const QString reason = DovecotServer::unavailableReason(); !reason.isEmpty())
        SKIP_OR_FAIL(qPrintable(reason));
    m_dovecot.setClientCertificateLogin(true);
    QString failure
        = m_dovecot.start({ "Subject: one\r\n\r\nHello\r\n" }, DovecotServer::Certificate::Trusted);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    failure = m_files.make(m_dovecot.tlsDirectory(), m_dovecot.user(), Passphrase);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void tst_ClientCertificateWindow::choose_data()
{
    // Each case starts with client-both.pem chosen.
    QTest::addColumn<QString>("certificate"); // a file's name in the test's folder, or a path
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("chosen"); // false: the file dialog is cancelled
    QTest::addColumn<QList<QByteArray>>("passphrases");
    QTest::addColumn<QStringList>("prompts");
    QTest::addColumn<QString>("report"); // the start of the error report, "" for none
    QTest::addColumn<QString>("after"); // the certificate's file chosen afterwards

    QTest::newRow("PKCS#12, a wrong passphrase, then the right one")
        << "client.p12"
        << "" << true << QList<QByteArray> { "wrong", Passphrase }
        << QStringList { "Файл client.p12 защищён паролем. Пароль:",
               "Пароль к файлу client.p12 не подходит. Пароль:" }
        << ""
        << "client.p12";
    // A choice that fails leaves no certificate: the one before was meant for something else.
    QTest::newRow("PEM, an encrypted key, the passphrase dialog cancelled")
        << "client.pem"
        << "client-encrypted.key" << true << QList<QByteArray> {}
        << QStringList { "Закрытый ключ в файле client-encrypted.key защищён паролем. Пароль:" }
        << "Сертификат клиента не выбран: пароль не введён. Серверу не предъявляется никакой."
        << "";
    QTest::newRow("PEM, an encrypted key and its passphrase")
        << "client.pem"
        << "client-encrypted.key" << true << QList<QByteArray> { Passphrase }
        << QStringList { "Закрытый ключ в файле client-encrypted.key защищён паролем. Пароль:" }
        << ""
        << "client.pem";
    QTest::newRow("a file that is not there")
        << "/nonexistent/client.pem"
        << "" << true << QList<QByteArray> {} << QStringList {}
        << "Сертификат клиента не выбран: Файл /nonexistent/client.pem не открывается: "
        << "";
    QTest::newRow("a key that does not fit")
        << "client.pem"
        << "other.key" << true << QList<QByteArray> {} << QStringList {}
        << "Сертификат клиента не выбран: Закрытый ключ не подходит к сертификату из файла "
           "client.pem. Серверу не предъявляется никакой."
        << "";
    QTest::newRow("none: no certificate presented")
        << ""
        << "" << true << QList<QByteArray> {} << QStringList {} << ""
        << "";
    QTest::newRow("the file dialog cancelled")
        << ""
        << "" << false << QList<QByteArray> {} << QStringList {} << ""
        << "client-both.pem";
}

void tst_ClientCertificateWindow::choose()
{
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(bool, chosen);
    QFETCH(QList<QByteArray>, passphrases);
    QFETCH(QStringList, prompts);
    QFETCH(QString, report);
    QFETCH(QString, after);

    Window w(m_dovecot);
    const QString both = m_files.path(File::Both);
    w.choose(both, {});
    QCOMPARE(w.form.clientCertificate().certificatePath(), both);
    QVERIFY(w.prompts.isEmpty());

    // The test's files by name; anything else as it stands.
    const QString folder = QFileInfo(both).path() + QLatin1Char('/');
    auto inFolder = [&](const QString &name) {
        return name.isEmpty() || name.startsWith(u'/') ? name : folder + name;
    };
    w.filesChosen = chosen;
    w.choose(inFolder(certificate), inFolder(key), passphrases);
    QCOMPARE(w.prompts, prompts);
    QCOMPARE(w.reports.size(), report.isEmpty() ? 0 : 1);
    if (!report.isEmpty())
        QVERIFY2(w.reports.first().startsWith(report), qPrintable(w.reports.first()));
    QCOMPARE(w.form.clientCertificate().certificatePath(), inFolder(after));
    QCOMPARE(w.form.clientCertificate().identity().isNull(), after.isEmpty());
    for (const QString &text : std::as_const(w.reports))
        QVERIFY(!text.contains(QString::fromUtf8(Passphrase)));
}

// A file that takes a while to read (a million rounds for its MAC) is read on a thread of its
// own: the window answers meanwhile, and "Отмена" gives the reading up, leaving no certificate.
void tst_ClientCertificateWindow::readingGivenUp()
{
    Window w(m_dovecot);
    w.choose(m_files.path(File::Both), {});
    QVERIFY(!w.form.clientCertificate().identity().isNull());
    QCOMPARE(w.readingShown, 0);

    bool answered = false;
    QTimer::singleShot(0, &w.form, [&answered] { answered = true; });
    w.giveUpReading = true;
    w.choose(m_files.path(File::SlowPkcs12), {}, { Passphrase });
    QVERIFY(answered);
    QCOMPARE(w.readingShown, 1);
    QCOMPARE(w.prompts, QStringList());
    QCOMPARE(w.reports,
        QStringList { QStringLiteral("Сертификат клиента не выбран: чтение файлов прервано. "
                                     "Серверу не предъявляется никакой.") });
    QVERIFY(w.form.clientCertificate().identity().isNull());
    QCOMPARE(w.form.clientCertificate().certificatePath(), QString());
}

// The whole way through the window: the certificate chosen, AUTH EXTERNAL in "Способ входа",
// POP3S, Connect, Login with the password field empty, LIST.
void tst_ClientCertificateWindow::externalLogin()
{
    Window w(m_dovecot);
    w.choose(m_files.path(File::Pkcs12), {}, { Passphrase });
    QVERIFY(!w.form.clientCertificate().identity().isNull());
    const auto *external = std::find(
        std::begin(signin::AllMethods), std::end(signin::AllMethods), signin::Method::External);
    w.form.signInActions[external - std::begin(signin::AllMethods)]->trigger();
    QCOMPARE(w.form.signInChoice().method, signin::Method::External);
    w.form.actionPop3s->trigger();
    w.form.edPOPServer->setText(QStringLiteral("127.0.0.1"));
    w.form.edLogin->setText(m_dovecot.user());

    w.form.btnConnect->click();
    QTRY_VERIFY_WITH_TIMEOUT(w.record().contains(" ready.\r\n"), 10000);
    const ClientIdentity &identity = w.form.clientCertificate().identity();
    QVERIFY2(w.record().contains(
                 cp1251::encode(QStringLiteral("Сертификат клиента предъявлен: %1, SHA-256: %2")
                                    .arg(identity.subject(), identity.fingerprint()))),
        w.record().constData());
    w.form.btnLogin->click();
    QTRY_VERIFY_WITH_TIMEOUT(w.record().contains("+OK Logged in."), 10000);
    QVERIFY(w.record().contains("\r\nAUTH EXTERNAL =\r\n"));
    w.form.btnList->click();
    QTRY_VERIFY_WITH_TIMEOUT(w.record().contains("+OK 1 messages:\r\n1 "), 10000);
    QVERIFY2(w.reports.isEmpty(), qPrintable(w.reports.join(u'\n')));
    QVERIFY(!w.record().contains(Passphrase));
    QCOMPARE(m_dovecot.loginMethods().constLast(), QStringLiteral("EXTERNAL"));
}

// The dialog as the standard choice shows it: the files as chosen so far, edited, or cleared by
// "Не предъявлять", which closes it as accepted.
void tst_ClientCertificateWindow::dialog_data()
{
    QTest::addColumn<bool>("clear");
    QTest::newRow("OK, as edited") << false;
    QTest::newRow("Не предъявлять") << true;
}

void tst_ClientCertificateWindow::dialog()
{
    QFETCH(bool, clear);
    ClientCertificateDialog dialog(
        QStringLiteral(" /a/client.pem "), QStringLiteral("/a/key"), QStringLiteral("CN=alice"));
    const QList<QLineEdit *> fields = dialog.findChildren<QLineEdit *>();
    QCOMPARE(fields.size(), 2);
    fields[1]->clear();
    const QList<QPushButton *> buttons = dialog.findChildren<QPushButton *>();
    const auto none = std::find_if(buttons.cbegin(), buttons.cend(),
        [](QPushButton *button) { return button->text() == QStringLiteral("Не предъявлять"); });
    QVERIFY(none != buttons.cend());
    dialog.open();
    if (clear)
        (*none)->click();
    else
        dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.certificatePath(), clear ? QString() : QStringLiteral("/a/client.pem"));
    QCOMPARE(dialog.keyPath(), QString());
}

QTEST_MAIN(tst_ClientCertificateWindow)
#include "tst_client_certificate_window.moc"
