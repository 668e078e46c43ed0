/*
 * Binds the JSON keys of Google's sign-in, refresh, OAuth error, ID token and discovery answers to
 * their record types, so that a reader can parse a body straight into a typed value.
 */
#pragma once
// Private to drive_sync: the JSON forms of the Google records, for the files that read them.

#include "drive_sync/internal.hpp"
#include "models/codec.hpp"

namespace morrowdesk::models {

using drive_sync::GoogleIdTokenClaims;
using drive_sync::GoogleOAuthErrorResponse;
using drive_sync::GoogleOidcDiscovery;
using drive_sync::GoogleRefreshResponse;
using drive_sync::GoogleTokenResponse;

MD_RECORD(GoogleTokenResponse, "", req("access_token", &R::access_token),
          req("expires_in", &R::expires_in), req("token_type", &R::token_type),
          req("scope", &R::scope), opt("refresh_token", &R::refresh_token),
          req("id_token", &R::id_token));
// Names just the claims the application keeps; expiry, issuer and audience are checked on the raw
// JSON in identity.cpp.
MD_RECORD(GoogleIdTokenClaims, "", req("sub", &R::sub), req("nonce", &R::nonce),
          opt("email", &R::email));
MD_RECORD(GoogleOAuthErrorResponse, "", req("error", &R::error),
          opt("error_description", &R::error_description));
MD_RECORD(GoogleOidcDiscovery, "", req("issuer", &R::issuer), req("jwks_uri", &R::jwks_uri));
// Unlike the sign-in answer, `scope` may be missing here and no ID token is expected.
MD_RECORD(GoogleRefreshResponse, "", req("access_token", &R::access_token),
          req("expires_in", &R::expires_in), req("token_type", &R::token_type),
          opt("scope", &R::scope));

}  // namespace morrowdesk::models
