#pragma once

#include "secure_transport.h"

#include <QByteArray>
#include <QString>

// What the POP3 session needs of the window: the texts the user typed, the message-number
// selector, the enabled flags of the command controls and the default error report. Texts are
// Windows-1251 bytes, as they go on the wire.
class SessionView {
public:
    enum class Control { Login, LogOut, List, Top, Mail, Delete, Selector };

    // How to connect, as chosen in the connection menu; read at each connect.
    struct ConnectionChoice {
        Security security = Security::Plain;
        quint16 port = 0; // 0: the port that goes with the security mode
        bool verifyCertificate = true;
    };

    virtual ~SessionView() = default;

    virtual QString serverName() const = 0;
    virtual QByteArray userName() const = 0;
    virtual QByteArray password() const = 0;
    virtual QByteArray selectorText() const = 0;
    // Nothing chosen: the program's plain POP3 on its usual port.
    virtual ConnectionChoice connectionChoice() const { return {}; }

    // Removes every item; the text field keeps its text.
    virtual void clearSelectorItems() = 0;
    virtual void clearSelectorText() = 0;
    // Appends the items "1" .. last, in rising order, after the existing ones.
    virtual void appendSelectorNumbers(int last) = 0;
    // Selects item 0, which puts its text into the text field; nothing when there are no items.
    virtual void selectFirstSelectorItem() = 0;

    virtual void setControlEnabled(Control control, bool enabled) = 0;
    virtual bool isControlEnabled(Control control) const = 0;

    // The default error report: shows the message and returns once the user has read it.
    virtual void reportError(const QString &message) = 0;
};
