#pragma once

#include "client_identity.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>

class Pop3Session;
class QLineEdit;
class SessionView;

// "Соединение / Сертификат клиента...": the certificate and key the TLS handshake presents to a
// server that asks for one. The files are read when chosen, on a thread of their own while the
// window goes on answering (a passphrase costs as many rounds as the file asks, up to the bound
// in key_file_work.h), and the user may stop the reading; a passphrase is asked for when the key
// or the PKCS#12 file needs one and is forgotten as soon as the key is open. A choice that cannot
// be read, or is given up, is reported and leaves no certificate presented. Nothing of it is
// kept between runs.
class ClientCertificateChoice {
public:
    // How the choice asks the user; tests answer without dialogs.
    struct Dialogs {
        // The files: `certificate` (PEM or PKCS#12) and, for PEM, `key` when it is a file of its
        // own. Both come in as chosen so far, `current` the subject of the certificate chosen
        // ("" for none); false when cancelled. An empty `certificate`: present none.
        std::function<bool(
            QWidget *parent, const QString &current, QString *certificate, QString *key)>
            chooseFiles;
        // The passphrase; `prompt` says for which file and whether the last one was wrong. False
        // when cancelled.
        std::function<bool(QWidget *parent, const QString &prompt, QByteArray *passphrase)>
            askPassphrase;
        // Shown when reading the files takes a while: `cancel` gives the reading up. Returns what
        // to close once the reading ends (or nothing).
        std::function<QWidget *(QWidget *parent, const std::function<void()> &cancel)> showReading;
    };
    // How long the reading goes before showReading is called.
    static constexpr int ReadingShownAfterMs = 100;
    static Dialogs standardDialogs();

    ClientCertificateChoice(Pop3Session &session, SessionView &view);
    void setDialogs(const Dialogs &dialogs) { m_dialogs = dialogs; }

    void choose(QWidget *parent);
    // Reads these files as the ones chosen (asking for a passphrase when needed); an empty
    // `certificate`: present none. Files that fail, or a passphrase prompt cancelled, leave none
    // presented, and the report says so: the certificate chosen before was meant for something
    // else (another account, another server).
    void use(QWidget *parent, const QString &certificate, const QString &key);

    const ClientIdentity &identity() const { return m_identity; }
    QString certificatePath() const { return m_certificatePath; }
    QString keyPath() const { return m_keyPath; }

private:
    void presentNone();
    // ClientIdentity::load on a thread of its own, the window's events handled meanwhile; none
    // when the user gave the reading up.
    std::optional<ClientIdentity::Outcome> loadAside(QWidget *parent, const QString &certificate,
        const QString &key, const QByteArray &passphrase);

    Pop3Session &m_session;
    SessionView &m_view;
    Dialogs m_dialogs = standardDialogs();
    ClientIdentity m_identity;
    QString m_certificatePath;
    QString m_keyPath;
    bool m_reading = false;
};

// The dialog behind the choice: the certificate's file, the key's file, what is chosen now.
class ClientCertificateDialog : public QDialog {
    Q_OBJECT
public:
    ClientCertificateDialog(const QString &certificate, const QString &key, const QString &current,
        QWidget *parent = nullptr);

    QString certificatePath() const;
    QString keyPath() const;

private:
    void browse(QLineEdit *field, const QString &title, const QString &filter);

    QLineEdit *m_certificate = nullptr;
    QLineEdit *m_key = nullptr;
};
