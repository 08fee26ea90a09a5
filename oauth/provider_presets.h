#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

// A provider the dialog can fill in: endpoints and scope for mail over POP3.
struct ProviderPreset {
    QString name;
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    QString scope;
    QUrl revocationEndpoint {};
    QStringList mailServers {}; // the provider's POP3 servers
};

// Microsoft (work, school and personal accounts), Google, and "Другой" with nothing filled in.
const QList<ProviderPreset> &providerPresets();
