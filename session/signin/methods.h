#pragma once

#include "sign_in.h"

// The makers behind signin::start(), one per file.
namespace signin {

std::unique_ptr<SignInMethod> makeUserPass(const Credentials &credentials);
std::unique_ptr<SignInMethod> makeApop(const Credentials &credentials);
std::unique_ptr<SignInMethod> makePlain(const Credentials &credentials, bool initialResponse);
std::unique_ptr<SignInMethod> makeLogin(const Credentials &credentials, bool initialResponse);
std::unique_ptr<SignInMethod> makeXOAuth2(const Credentials &credentials, bool initialResponse);
std::unique_ptr<SignInMethod> makeOAuthBearer(const Credentials &credentials, bool initialResponse);
// CRAM-MD5 and the SCRAM family, from GNU SASL.
std::unique_ptr<SignInMethod> makeLibraryMechanism(
    const QByteArray &name, const Credentials &credentials, bool initialResponse);

} // namespace signin
