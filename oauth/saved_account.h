#pragma once

#include "oauth_settings.h"

#include <optional>

class QSettings;

// The OAuth2 account the user last signed in with, kept between runs so that a later run can
// refresh its token from the keyring: the provider, endpoints, scope, client ID, user and the
// mail servers confirmed for it, in the user's configuration directory (pop3desk/oauth.ini).
// The client secret and the tokens are never written there.
std::optional<OAuthSettings> loadSavedAccount();
void saveAccount(const OAuthSettings &settings);
void removeSavedAccount();

// The same fields, in the group `file` is in: how a saved POP3 account keeps its OAuth2 account.
std::optional<OAuthSettings> readOAuthSettings(QSettings &file);
void writeOAuthSettings(QSettings &file, const OAuthSettings &settings);
