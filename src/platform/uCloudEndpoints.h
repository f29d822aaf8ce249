#pragma once
// Where the cloud services live. Built-in defaults are the published endpoints; each has a
// VAULTRIX_* environment override (tests and the demo point them at the local emulator). Values
// are read on every call and returned without a trailing "/".
#include <string>
#include <string_view>

namespace vaultrix {

// Base of the OAuth token endpoint: VAULTRIX_GOOGLE_OAUTH_URL or https://oauth2.googleapis.com.
std::string GoogleOAuthBaseUrl();
// The token endpoint: GoogleOAuthBaseUrl() + "/token".
std::string GoogleOAuthTokenUrl();
// The browser authorisation page: https://accounts.google.com/o/oauth2/v2/auth, or
// VAULTRIX_GOOGLE_OAUTH_URL + "/o/oauth2/v2/auth" when the override is set.
std::string GoogleOAuthAuthorizeUrl();
// Base of the Drive API and upload requests: VAULTRIX_GOOGLE_API_URL or https://www.googleapis.com.
std::string GoogleApiBaseUrl();
// Base of the Identity Toolkit sign-in: VAULTRIX_FIREBASE_AUTH_URL or the published host.
std::string FirebaseAuthBaseUrl();
// Database root address: VAULTRIX_FIREBASE_DB_URL or the built-in project value.
std::string FirebaseDatabaseUrl();
// Service identity: VAULTRIX_FIREBASE_API_KEY / _EMAIL / _PASSWORD or the built-in values.
std::string FirebaseApiKey();
std::string FirebaseServiceEmail();
std::string FirebaseServicePassword();

// Standard URL percent-encoding (everything but A-Z a-z 0-9 - . _ ~), through libcurl.
std::string UrlEncode(std::string_view text);
// Reverses percent-encoding ("+" stays "+"); invalid sequences are kept as they are.
std::string UrlDecode(std::string_view text);

} // namespace vaultrix
