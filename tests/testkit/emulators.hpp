// Finding the emulators that the CTest fixtures started (tests/peers/), and starting private
// ones for tests that stop or restart theirs.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "testkit/testkit.hpp"

namespace zv::testkit {

// How long a listener on the emulator, in the test's own process or in a program it started,
// may take to hear a change: a live stream brings it in well under a second; a stream the
// loaded emulator dropped is opened again after at most the listener's longest pause (30 s),
// and the store then sends the change.
inline constexpr std::chrono::seconds kListenerHears{60};

// "127.0.0.1:PORT" of the shared emulator of that kind ("firestore", ...), read from the file
// its fixture wrote. Fails the current test and throws when the emulator is not running, so a
// test never passes without its peer.
std::string emulator_host(const std::string& kind);

// A project id of the "demo-" kind that no other test uses: built from the running test's
// name and a random suffix, so tests on one emulator never see each other's data.
std::string test_project_id();

// Deletes every document of `project` in the Firestore emulator at `host`.
void reset_firestore(const std::string& host, const std::string& project);

// An emulator of its own for one test (for example to stop and restart it under a client).
// Runs tests/peers/emulators/<kind>.sh on a private folder; the destructor stops it.
class PrivateEmulator {
 public:
  explicit PrivateEmulator(std::string kind);
  ~PrivateEmulator();
  PrivateEmulator(const PrivateEmulator&) = delete;
  PrivateEmulator& operator=(const PrivateEmulator&) = delete;

  // Starts it on a free port, or on the port it had before when it ran already; throws when
  // it does not come up.
  void start();
  void stop();
  bool running() const { return !host_.empty(); }
  const std::string& host() const { return host_; }

 private:
  std::string kind_;
  TempDir dir_;
  std::string host_;
  std::string port_;
};

}  // namespace zv::testkit
