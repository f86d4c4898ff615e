// The account-link module's settings and keystore: the refresh token that pairing obtains lives
// in the OS keystore (the Secret Service through libsecret; where no Secret Service answers, an
// owner-only file in the state folder). Its exchange for ID tokens, and the Firestore client
// made with them, stand with the Firestore layers (cloud/auth_credentials.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::outside::auth {

namespace v2_flow {

// The Firebase project id, the web app's Firebase web API key and the web app's base address.
// Settings: an environment variable of the same name gives the value; empty until `init_auth`
// has run (or when the variable is unset).
extern std::string PROJECT_ID;
extern std::string WEB_API_KEY;
extern std::string FE_BASE_URL;

// One of the settings above: its environment variable's name, where its value is kept, and what
// it is, as a user is told when it is missing.
struct AuthSetting {
  const char* name;
  std::string* value;
  const char* what;
};
// The three settings, in the order PROJECT_ID, WEB_API_KEY, FE_BASE_URL: every setting that
// pairing reads from the environment.
const std::vector<AuthSetting>& auth_settings();

// Reads the three settings; called once during module load.
void init_auth();

}  // namespace v2_flow

namespace keystore {

// This installation's id (made and kept in the state folder on first use).
std::string install_uuid();
// The refresh token stored for the installation, or none.
std::optional<std::string> try_recover(const std::string& install_id);
// Stores (or replaces) the installation's refresh token.
void store_refresh_token(const std::string& install_id, const std::string& refresh_token);
// What a wipe reached: whether a Secret Service answered (its entry for the installation, if
// any, is gone then), whether the fallback file is in use on this machine, and whether it held
// the installation's token (removed now).
struct ClearResult {
  bool keyring_reached = false;
  bool fallback_in_use = false;
  bool fallback_held_token = false;
};
// Wipes the installation's stored credentials; `reason` is "revoke", "retire" or "unpair".
ClearResult clear_all(const std::string& install_id, std::string_view reason);

namespace detail {
// The fallback file used where no Secret Service answers.
std::string fallback_path();
}  // namespace detail

}  // namespace keystore

}  // namespace zv::outside::auth
