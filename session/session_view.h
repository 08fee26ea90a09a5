#pragma once

#include "secure_transport.h"
#include "signin/sign_in.h"

#include <QByteArray>
#include <QList>
#include <QString>

// What the POP3 session needs of the window: the texts the user typed (but the password, which
// comes with each Login), the message-number selector, the enabled flags of the command controls
// and the default error report. Texts are Windows-1251 bytes, as they go on the wire.
class SessionView {
public:
    enum class Control { Login, LogOut, List, Top, Mail, Delete, Selector };

    // How to connect, as chosen in the connection menu; read at each connect.
    struct ConnectionChoice {
        Security security = Security::Plain;
        quint16 port = 0; // 0: the port that goes with the security mode
        bool verifyCertificate = true;
    };

    // How to sign in, as chosen in the sign-in menu; read at each Login.
    struct SignInChoice {
        signin::Method method = signin::Method::UserPass;
        bool initialResponse = true; // the one-line form, where the method allows it
    };

    // What this connection's server offers: the SASL mechanisms its last CAPA listed, and
    // whether its greeting carried APOP's stamp.
    struct SignInOffers {
        QList<QByteArray> sasl;
        bool apop = false;
        bool operator==(const SignInOffers &) const = default;
    };

    virtual ~SessionView() = default;

    virtual QString serverName() const = 0;
    virtual QByteArray userName() const = 0;
    virtual QByteArray selectorText() const = 0;
    // Nothing chosen: the program's plain POP3 on its usual port.
    virtual ConnectionChoice connectionChoice() const { return {}; }
    // Nothing chosen: USER and PASS, as the program has always signed in.
    virtual SignInChoice signInChoice() const { return {}; }
    // Called whenever what the server offers is learnt anew, and at each fresh connection.
    virtual void showSignInOffers(const SignInOffers &) { }

    // Removes every item; the text field keeps its text.
    virtual void clearSelectorItems() = 0;
    virtual void clearSelectorText() = 0;
    // Appends the items "1" .. last, in rising order, after the existing ones.
    virtual void appendSelectorNumbers(int last) = 0;
    // Appends the items "first" .. "last", in rising order, after the existing ones.
    virtual void appendSelectorRange(int first, int last) = 0;
    // Selects item 0, which puts its text into the text field; nothing when there are no items.
    virtual void selectFirstSelectorItem() = 0;

    virtual void setControlEnabled(Control control, bool enabled) = 0;
    virtual bool isControlEnabled(Control control) const = 0;

    // The default error report: shows the message and returns once the user has read it.
    virtual void reportError(const QString &message) = 0;
};
