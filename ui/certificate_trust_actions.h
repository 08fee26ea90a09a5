#pragma once

#include "pop3_session.h"

#include <QObject>
#include <functional>

class QAction;
class QMenu;
class QWidget;

// The connection menu's certificate exceptions: "Доверять сертификату сервера...", enabled
// once a connection's certificate failed the check with checking on, and "Доверенные
// сертификаты...". Both go in after a given entry of the menu.
class CertificateTrustActions : public QObject {
    Q_OBJECT
public:
    // How the user is asked; tests answer without dialogs. confirmTrust gets the question with
    // the certificate's lines and returns whether to trust it; showList runs the list's dialog.
    struct Dialogs {
        std::function<bool(QWidget *parent, const QString &question)> confirmTrust;
        std::function<void(QWidget *parent, const CertificateTrust &trust)> showList;
    };
    static Dialogs standardDialogs();

    CertificateTrustActions(QWidget *window, QMenu *menu, QAction *after, Pop3Session &session,
        std::function<void(const QString &)> reportError);

    void setDialogs(const Dialogs &dialogs) { m_dialogs = dialogs; }
    QAction *trustAction() const { return m_trust; }
    QAction *listAction() const { return m_list; }

    // The question for a refused certificate: its lines, why it failed, and for which server.
    static QString question(const Pop3Session::RefusedCertificate &refused);

private:
    void trustRefused();

    QWidget *m_window;
    Pop3Session &m_session;
    std::function<void(const QString &)> m_reportError;
    Dialogs m_dialogs = standardDialogs();
    QAction *m_trust = nullptr;
    QAction *m_list = nullptr;
};
