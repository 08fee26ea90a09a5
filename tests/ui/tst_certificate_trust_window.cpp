/*
 * Clicks through the main window with its dialogs replaced by lambdas that record what would be
 * shown and return a preset answer, so no modal dialog holds up the run. trustRefused connects to
 * a live server and follows a refusal through the question to a second Connect; the exceptions
 * file in a temporary directory carries the answer from one step to the next. listRemoves fills a
 * store by hand, removes an entry through the list dialog, then checks that the menu entry hands
 * on the same file.
 */
#include "Main.h"
#include "certificate_trust_actions.h"
#include "cp1251.h"
#include "dovecot_server.h"
#include "skip.h"
#include "trusted_certificates_dialog.h"

#include <QAction>
#include <QCryptographicHash>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

// The window's certificate exceptions: "Доверять сертификату сервера..." after a refused
// certificate, answered yes or no, against a Dovecot with a self-signed certificate; and the
// list of exceptions, which removes them.

namespace {

// Works out the fingerprint from the PEM itself, apart from the code under test: the BEGIN line is
// dropped, the text is cut at the first END marker, and the decoded base64 is hashed. Bytes 0x0a
// 0xff would read "0A:FF". The PEM has to start with its BEGIN line, and of several certificates
// the first counts.
QString sha256Of(const QByteArray &pem)
{
    QByteArray body = pem.mid(pem.indexOf('\n') + 1);
    body.truncate(body.indexOf("-----END"));
    return QString::fromLatin1(QCryptographicHash::hash(
        QByteArray::fromBase64(body.replace('\n', "")), QCryptographicHash::Sha256)
                                   .toHex(':')
                                   .toUpper());
}

// The lambdas set in the constructor capture this, so a Window has to stay where it was built.
struct Window {
    TForm1 form;
    QStringList reports;
    QStringList questions; // what "Доверять сертификату сервера..." asked, in turn
    // Read when the question comes up, so a test may set it any time before triggering the entry.
    bool answer = false;

    Window(const DovecotServer &server, const QString &trustFile)
        : form(options(server, trustFile))
    {
        // Starts from the standard set and replaces showError alone; the other file dialogs stay
        // as they are.
        TForm1::FileDialogs files = TForm1::standardFileDialogs();
        files.showError
            = [this](QWidget *, const QString &, const QString &text) { reports.append(text); };
        form.setFileDialogs(files);
        CertificateTrustActions::Dialogs dialogs;
        dialogs.confirmTrust = [this](QWidget *, const QString &question) {
            questions.append(question);
            return answer;
        };
        form.certificateTrust()->setDialogs(dialogs);
        // Without TLS the server would present no certificate, and there would be nothing to
        // refuse.
        form.actionPop3s->setChecked(true);
        form.edPOPServer->setText(QStringLiteral("127.0.0.1"));
        form.edLogin->setText(server.user());
        form.edPassword->setText(server.password());
    }
    // Static because it runs in the initializer of form, before the other members exist.
    static Pop3Session::Options options(const DovecotServer &server, const QString &trustFile)
    {
        Pop3Session::Options o;
        o.port = server.port();
        o.tlsPort = server.tlsPort();
        o.loginWaitSteps = 1;
        o.loginWaitStepMs = 10;
        o.trustedCertificatesFile = trustFile;
        return o;
    }
    // The transcript holds cp1251 bytes; decoded, it can be searched for Russian text.
    QString text() { return cp1251::decode(form.session().transcript().bytes()); }
};

} // namespace

class tst_CertificateTrustWindow : public QObject {
    Q_OBJECT
private slots:
    void trustRefused_data();
    void trustRefused();
    void listRemoves();
};

void tst_CertificateTrustWindow::trustRefused_data()
{
    QTest::addColumn<bool>("checking");
    QTest::addColumn<bool>("answer");
    QTest::newRow("trusted") << true << true;
    QTest::newRow("not trusted") << true << false;
    // The answer is not used in this row: the test returns before any question.
    QTest::newRow("checking off") << false << true;
}

void tst_CertificateTrustWindow::trustRefused()
{
    QFETCH(bool, checking);
    QFETCH(bool, answer);
    if (const QString why = DovecotServer::unavailableReason(); !why.isEmpty())
        SKIP_OR_FAIL(qPrintable(why));
    DovecotServer server;
    const QString failure
        = server.start({ "Subject: one\r\n\r\nHello\r\n" }, DovecotServer::Certificate::SelfSigned);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // Fresh for each row, so an exception kept by "trusted" cannot let the next row in. Declared
    // before the window, it is also deleted after it.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    Window w(server, home.filePath(QStringLiteral("trusted-certificates.ini")));
    w.answer = answer;
    w.form.actionVerifyCertificate->setChecked(checking);
    QAction *trust = w.form.certificateTrust()->trustAction();
    // The entries sit in the connection menu right after the checking switch.
    const QList<QAction *> entries = w.form.menuConnection->actions();
    const qsizetype at = entries.indexOf(w.form.actionVerifyCertificate);
    // value() gives a null pointer past the end, so a missing entry fails the comparison instead
    // of reading out of range.
    QCOMPARE(entries.value(at + 1), trust);
    QCOMPARE(entries.value(at + 2), w.form.certificateTrust()->listAction());
    QVERIFY(!trust->isEnabled());

    w.form.btnConnect->click();
    if (!checking) {
        // Nothing is refused, so nothing is offered.
        QTRY_VERIFY_WITH_TIMEOUT(w.text().contains(QStringLiteral("ready.")), 10000);
        QVERIFY(!trust->isEnabled());
        QVERIFY(w.reports.isEmpty());
        return;
    }
    // The refusal arrives through the event loop, which this wait keeps running for up to 10
    // seconds.
    QTRY_COMPARE_WITH_TIMEOUT(w.reports.size(), 1, 10000);
    QVERIFY(trust->isEnabled());
    trust->trigger();
    QCOMPARE(w.questions.size(), 1);
    const QString &question = w.questions[0];
    const QString fingerprint = sha256Of(server.serverCertificate());
    // The line ends in the expected text pin whole values: a further alternative name would fail
    // the match. The validity date is matched by its first two digits, so a newly made certificate
    // still fits.
    for (const QString &line : { QStringLiteral("Сертификат сервера 127.0.0.1 (порт %1) не прошёл "
                                                "проверку.")
                                     .arg(server.tlsPort()),
             QStringLiteral("Сертификат: CN=localhost\n"),
             QStringLiteral("Альтернативные имена: DNS:localhost, IP:127.0.0.1, IP:127.0.0.2\n"),
             QStringLiteral("Издатель: CN=localhost\n"), QStringLiteral("Действителен: с 20"),
             QStringLiteral("SHA-256: %1\n").arg(fingerprint),
             QStringLiteral("Причина: издатель неизвестен") })
        QVERIFY2(question.contains(line), qPrintable(question + u'\n' + line));

    const CertificateTrust &store = w.form.session().certificateTrust();
    if (!answer) {
        QVERIFY(store.load().entries.isEmpty());
        // After "no" the entry stays enabled, and the next Connect must be refused with the very
        // same report.
        QVERIFY(trust->isEnabled());
        w.form.btnConnect->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.reports.size(), 2, 10000);
        QCOMPARE(w.reports[1], w.reports[0]);
        return;
    }
    // Exceptions are looked up by host and port, the host as typed in the server field and not the
    // certificate's CN=localhost.
    const std::optional<TrustedCertificate> kept
        = store.find(QStringLiteral("127.0.0.1"), server.tlsPort());
    QVERIFY(kept);
    QCOMPARE(sha256Text(kept->sha256), fingerprint);
    QCOMPARE(kept->subject, QStringLiteral("CN=localhost"));
    // A minute's slack covers a slow run, yet a time zone mix-up of one hour would be 3600 seconds
    // off and fail.
    QVERIFY(qAbs(kept->trustedAt.secsTo(QDateTime::currentDateTimeUtc())) < 60);
    QVERIFY(!trust->isEnabled());

    // The next Connect is let in; Login goes through.
    w.form.btnConnect->click();
    QTRY_VERIFY_WITH_TIMEOUT(w.text().contains(QStringLiteral("ready.")), 10000);
    // The time comes from the kept entry and not from the clock, so a minute that turns over
    // meanwhile does no harm.
    QVERIFY2(w.text().contains(
                 QStringLiteral("Сертификат принят: вы доверились ему для этого "
                                "сервера и порта %1, SHA-256: %2\r\n")
                     .arg(kept->trustedAt.toString(QStringLiteral("yyyy-MM-dd hh:mm 'UTC'")),
                         fingerprint)),
        qPrintable(w.text()));
    w.form.btnLogin->click();
    QTRY_VERIFY_WITH_TIMEOUT(w.text().contains(QStringLiteral("+OK Logged in.")), 10000);
    // Still the one report from the first Connect: the second added none.
    QCOMPARE(w.reports.size(), 1);
    QVERIFY(!trust->isEnabled());
}

// Does not call start() or ask unavailableReason(), so it runs without a Dovecot to start.
void tst_CertificateTrustWindow::listRemoves()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const CertificateTrust store(home.filePath(QStringLiteral("trusted-certificates.ini")));
    const QDateTime at(QDate(2026, 12, 17), QTime(10, 0), Qt::UTC);
    // trust() returns the error text, empty on success. The two fingerprints are 32 bytes each,
    // the length of a SHA-256, with different fill so that the rows can be told apart.
    QCOMPARE(store.trust({ QStringLiteral("mail.example.org"), 995, QByteArray(32, '\x11'), at,
                 QStringLiteral("CN=mail.example.org") }),
        QString());
    QCOMPARE(store.trust({ QStringLiteral("127.0.0.1"), 110, QByteArray(32, '\x22'), at,
                 QStringLiteral("CN=localhost") }),
        QString());

    TrustedCertificatesDialog dialog(store);
    QCOMPARE(dialog.list()->topLevelItemCount(), 2);
    // The dialog is not shown, so isVisible() would be false either way; isHidden() tells the
    // label's own state.
    QVERIFY(dialog.problemsLabel()->isHidden());
    const QTreeWidgetItem *first = dialog.list()->topLevelItem(0);
    QCOMPARE(first->text(0), QStringLiteral("mail.example.org"));
    QCOMPARE(first->text(1), QStringLiteral("995"));
    QCOMPARE(first->text(2), QStringLiteral("CN=mail.example.org"));
    QCOMPARE(first->text(3), QStringLiteral("2026-12-17 10:00 UTC"));
    QCOMPARE(first->text(4), sha256Text(QByteArray(32, '\x11')));
    QVERIFY(!dialog.removeButton()->isEnabled());

    dialog.list()->setCurrentItem(dialog.list()->topLevelItem(0));
    // click() does nothing on a disabled button, so this check tells that failure from a removal
    // that went wrong.
    QVERIFY(dialog.removeButton()->isEnabled());
    dialog.removeButton()->click();
    QCOMPARE(dialog.list()->topLevelItemCount(), 1);
    QCOMPARE(dialog.list()->topLevelItem(0)->text(0), QStringLiteral("127.0.0.1"));
    // Asks the store as well, since a row could leave the list while its exception stayed; the
    // other exception must survive.
    QVERIFY(!store.find(QStringLiteral("mail.example.org"), 995));
    QVERIFY(store.find(QStringLiteral("127.0.0.1"), 110));

    // A damaged entry is not listed, and what is wrong with it is said above the list.
    const CertificateTrust damagedStore(home.filePath(QStringLiteral("damaged.ini")));
    QFile damagedFile(damagedStore.file());
    QVERIFY(damagedFile.open(QIODevice::WriteOnly));
    // The array layout of a QSettings ini file, with one entry whose port is above the highest
    // possible, 65535.
    damagedFile.write("[exceptions]\n1\\host=mail.example.org\n1\\port=99999\nsize=1\n");
    // Closing flushes the text to disk before the dialog reads the file.
    damagedFile.close();
    TrustedCertificatesDialog damaged(damagedStore);
    QCOMPARE(damaged.list()->topLevelItemCount(), 0);
    QVERIFY(!damaged.problemsLabel()->isHidden());
    QVERIFY2(damaged.problemsLabel()->text().contains(QStringLiteral("неверный порт")),
        qPrintable(damaged.problemsLabel()->text()));

    // The window's entry opens the list over the session's store.
    DovecotServer unused;
    // The server is not started and the window does not connect; it supplies just the options.
    Window w(unused, store.file());
    QString shownFile;
    CertificateTrustActions::Dialogs dialogs;
    dialogs.showList = [&](QWidget *, const CertificateTrust &trust) { shownFile = trust.file(); };
    // Replaces the whole set, including the confirmTrust from Window's constructor, which is not
    // needed here.
    w.form.certificateTrust()->setDialogs(dialogs);
    w.form.certificateTrust()->listAction()->trigger();
    QCOMPARE(shownFile, store.file());
}

QTEST_MAIN(tst_CertificateTrustWindow)
#include "tst_certificate_trust_window.moc"
