/*
 * Guards the fixed token with a mutex, so set_token can run while other threads call token().
 */
#include "firebase/credentials.hpp"

namespace zv::firebase {

std::string StaticCredentials::token() {
  std::lock_guard lock(mu_);
  return token_;
}

void StaticCredentials::set_token(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

}  // namespace zv::firebase
