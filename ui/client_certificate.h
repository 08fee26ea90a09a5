#pragma once

#include "client_identity.h"

#include <QDialog>
#include <QString>

#include <functional>

class Pop3Session;
class QLineEdit;
class SessionView;

// "Соединение / Сертификат клиента...": the certificate and key the TLS handshake presents to a
// server that asks for one. The files are read when chosen; a passphrase is asked for when the
// key or the PKCS#12 file needs one and is forgotten as soon as the key is open. A choice that
// cannot be read is reported and leaves the previous one in place. Nothing of it is kept
// between runs.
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
    };
    static Dialogs standardDialogs();

    ClientCertificateChoice(Pop3Session &session, SessionView &view);
    void setDialogs(const Dialogs &dialogs) { m_dialogs = dialogs; }

    void choose(QWidget *parent);
    // Reads these files as the ones chosen (asking for a passphrase when needed); an empty
    // `certificate`: present none.
    void use(QWidget *parent, const QString &certificate, const QString &key);

    const ClientIdentity &identity() const { return m_identity; }
    QString certificatePath() const { return m_certificatePath; }
    QString keyPath() const { return m_keyPath; }

private:
    Pop3Session &m_session;
    SessionView &m_view;
    Dialogs m_dialogs = standardDialogs();
    ClientIdentity m_identity;
    QString m_certificatePath;
    QString m_keyPath;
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
