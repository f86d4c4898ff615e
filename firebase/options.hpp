// How a Firestore client reaches its database.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "firebase/credentials.hpp"

namespace zv::firebase {

struct FirestoreOptions {
  std::string project;
  std::string database = "(default)";
  // Bearer tokens for every request. Against the emulator, none means its admin token.
  std::shared_ptr<Credentials> credentials;
  // "host:port" of an emulator (plain-text channel); none takes $FIRESTORE_EMULATOR_HOST, and
  // when that is unset too the client talks TLS to `endpoint`.
  std::optional<std::string> emulator_host;
  std::string endpoint = "firestore.googleapis.com:443";
  // Deadline of each request (a streamed query's whole read included); listeners have none.
  std::chrono::milliseconds timeout{60000};
};

}  // namespace zv::firebase
