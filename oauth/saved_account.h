#pragma once

#include "oauth_settings.h"

#include <optional>

// The OAuth2 account the user last signed in with, kept between runs so that a later run can
// refresh its token from the keyring: the provider, endpoints, scope, client ID, user and the
// mail servers confirmed for it, in the user's configuration directory (pop3desk/oauth.ini).
// The client secret and the tokens are never written there.
std::optional<OAuthSettings> loadSavedAccount();
void saveAccount(const OAuthSettings &settings);
void removeSavedAccount();
