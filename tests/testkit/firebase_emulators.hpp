// Test helpers for the Auth and Storage emulators and for Firestore rules, on top of the
// emulator fixtures (testkit/emulators.hpp). The shared emulators serve many tests at once:
// tests keep apart by their own users, projects and object names rather than by resets.
#pragma once

#include <string>

namespace zv::testkit {

struct AuthUser {
  std::string uid;
  std::string id_token;
  std::string refresh_token;
};

// A new anonymous user of the Auth emulator at `host` (project demo-test). Throws on failure.
AuthUser sign_up_auth_user(const std::string& host);

// Disables or deletes a user of the Auth emulator (its refresh token stops working).
void disable_auth_user(const std::string& host, const std::string& uid);
void delete_auth_user(const std::string& host, const AuthUser& user);

// Puts `user` back into an Auth emulator at `host` that came up again without its users (it
// keeps nothing over a restart), with the custom claims given (a JSON object's text or empty):
// the refresh token it had works again.
void restore_auth_user(const std::string& host, const AuthUser& user, const std::string& claims_json = "");

// Loads security rules (rules-language source) for one project of the Firestore emulator at
// `host`; other projects keep running without rules. Throws on failure.
void set_firestore_rules(const std::string& host, const std::string& project,
                         const std::string& rules);

}  // namespace zv::testkit
