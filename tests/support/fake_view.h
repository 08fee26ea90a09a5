/*
 * Stands in for the window without any widgets: the getters return fields the test filled in
 * beforehand, and the setters write to fields the test inspects afterwards. Sign-in offers and
 * error reports pile up in call order, while the selector's text and each control's state keep
 * just the latest value.
 */
#pragma once

#include "session_view.h"

#include <QHash>
#include <QList>
#include <QStringList>

// The window as the session sees it, as plain data a test can set and read.
struct FakeView : SessionView {
    QString server;
    QByteArray user;
    QByteArray pass; // what the test hands to Login
    QByteArray selector;
    QList<QByteArray> items;
    QHash<Control, bool> enabled;
    QStringList reports;
    ConnectionChoice choice;
    SignInChoice signIn;
    QList<SignInOffers> offers; // as shown, in turn

    QString serverName() const override { return server; }
    QByteArray userName() const override { return user; }
    QByteArray selectorText() const override { return selector; }
    ConnectionChoice connectionChoice() const override { return choice; }
    SignInChoice signInChoice() const override { return signIn; }
    void showSignInOffers(const SignInOffers &shown) override { offers.append(shown); }
    void clearSelectorItems() override { items.clear(); }
    void clearSelectorText() override { selector.clear(); }
    // Counts from 1, as POP3 numbers messages; a last of 0 appends nothing.
    void appendSelectorNumbers(int last) override
    {
        for (int i = 1; i <= last; ++i)
            items.append(QByteArray::number(i));
    }
    // Both ends are included: 3 to 5 appends "3", "4" and "5".
    void appendSelectorRange(int first, int last) override
    {
        for (int i = first; i <= last; ++i)
            items.append(QByteArray::number(i));
    }
    // With no items the selector's text stays as it was.
    void selectFirstSelectorItem() override
    {
        if (!items.isEmpty())
            selector = items.first();
    }
    void setControlEnabled(Control control, bool on) override { enabled[control] = on; }
    // A control that was never set reads as disabled, the default value of bool in QHash::value().
    bool isControlEnabled(Control control) const override { return enabled.value(control); }
    void reportError(const QString &message) override { reports.append(message); }
};
