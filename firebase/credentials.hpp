// Where the Firestore client gets the bearer token it sends with every request.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace zv::firebase {

// A token source: `token` is the current token (an ID token of the device's user, or the
// emulator's admin token); `refresh` mints a new one. The client calls `refresh` once when the
// service answers UNAUTHENTICATED and retries; callers that see PERMISSION_DENIED may call it
// themselves (the client's `_credentials()`) before a retry of their own.
class Credentials {
 public:
  virtual ~Credentials() = default;
  virtual std::string token() = 0;
  // Throws when no new token can be had.
  virtual void refresh() = 0;
};

// A fixed token that refreshing does not change (the emulator's "owner", or a token in tests).
class StaticCredentials : public Credentials {
 public:
  explicit StaticCredentials(std::string token) : token_(std::move(token)) {}
  std::string token() override;
  void refresh() override {}
  void set_token(std::string token);

 private:
  std::mutex mu_;
  std::string token_;
};

// The token that the emulator takes as an administrator's (it bypasses the security rules).
inline constexpr const char* kEmulatorAdminToken = "owner";

}  // namespace zv::firebase
