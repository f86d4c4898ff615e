/*
 * Connects tests to emulators through small host files: a shared emulator's file is only read
 * here, while a private one's is written to its own temporary folder when its shell script starts
 * it. A private emulator counts as running while its host string is filled, and it remembers its
 * port across stops so that clients can find it again at the same address.
 */
#include "testkit/emulators.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

#include "core/fileio.hpp"
#include "core/http.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"

namespace zv::testkit {

namespace {

std::string script_for(const std::string& kind) {
  return std::string(ZV_EMULATOR_SCRIPTS) + "/" + kind + ".sh";
}

// The emulators' installs live in the cache of the user who runs the tests, found through the
// HOME the test program started with (tests give HOME a temporary folder of their own).
const std::string g_cache_dir = [] {
  // A non-empty ZV_CACHE_DIR wins over HOME. With neither set the result is empty, and `start`
  // then leaves the variable out of the script's environment.
  if (const char* dir = std::getenv("ZV_CACHE_DIR"); dir && *dir) return std::string(dir);
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) + "/.cache/zelvane" : std::string();
}();

// A file that cannot be read gives the same empty string as a blank one, so callers need just one
// check.
std::string read_host_file(const std::filesystem::path& file) {
  auto text = core::read_file(file);
  return text ? core::strip(*text) : std::string();
}

}  // namespace

std::string emulator_host(const std::string& kind) {
  auto file = std::filesystem::path(ZV_PEERS_DIR) / (kind + ".host");
  std::string host = read_host_file(file);
  if (host.empty()) {
    std::string msg = "the " + kind + " emulator is not running: " + file.string() +
                      " is missing (run the test through ctest so its fixture peer." + kind +
                      ".start starts it)";
    // The recorded failure stays with the test even if a caller catches the exception below.
    ADD_FAILURE() << msg;
    throw std::runtime_error(msg);
  }
  return host;
}

// Characters other than ASCII letters and digits become dashes, and letters become lower case. For
// suite `ClipboardTest` and test `KeepsText`, the 28-character name is cut to
// `demo-clipboardtest-kee` (22); a dash and 7 random characters bring it to the limit of 30. Each
// call draws a new tail, so a test that needs one project must keep the id.
std::string test_project_id() {
  std::string name = "demo-";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    name += std::string(info->test_suite_name()) + "-" + info->name();
  std::string id;
  for (char c : name) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool ok = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9');
    id += ok ? l : '-';
  }
  // Project ids are at most 30 characters: keep the start of the name and a random tail.
  if (id.size() > 22) id.resize(22);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  id += '-';
  for (int i = 0; i < 7; ++i) id += kDigits[rng() % 36];
  return id;
}

void reset_firestore(const std::string& host, const std::string& project) {
  core::HttpRequest req;
  req.method = "DELETE";
  req.url =
      "http://" + host + "/emulator/v1/projects/" + project + "/databases/(default)/documents";
  auto res = core::http_request(req);
  if (!res.ok())
    throw std::runtime_error("resetting the Firestore emulator failed: " +
                             (res.response ? std::to_string(res.response->status) : res.error));
}

PrivateEmulator::PrivateEmulator(std::string kind) : kind_(std::move(kind)) {}

PrivateEmulator::~PrivateEmulator() {
  // An exception that left the destructor would end the whole test program.
  try {
    stop();
  } catch (...) {
  }
}

void PrivateEmulator::start() {
  std::vector<std::string> argv{"bash", script_for(kind_), "start", dir_.path().string()};
  if (!port_.empty()) argv.push_back(port_);
  core::ProcOptions opts{.out = core::Stdio::Capture, .err = core::Stdio::Capture, .timeout = std::chrono::seconds(120)};
  if (!g_cache_dir.empty()) opts.env_set["ZV_CACHE_DIR"] = g_cache_dir;
  auto res = core::run_process(argv, opts);
  // The host is read before the exit code is judged, so if the script fails after writing the
  // file, `stop` still has something to act on.
  host_ = read_host_file(dir_.path() / (kind_ + ".host"));
  if (res.exit_code != 0 || host_.empty())
    throw std::runtime_error("private " + kind_ + " emulator did not start: " + res.out + res.err);
  port_ = host_.substr(host_.rfind(':') + 1);
}

void PrivateEmulator::stop() {
  // Does nothing before a start or on a second call. The host is cleared before the script runs,
  // while `port_` is kept for a restart.
  if (host_.empty()) return;
  host_.clear();
  core::run_process(
      {"bash", script_for(kind_), "stop", dir_.path().string()},
      {.out = core::Stdio::Null, .err = core::Stdio::Null, .timeout = std::chrono::seconds(60)});
}

}  // namespace zv::testkit
