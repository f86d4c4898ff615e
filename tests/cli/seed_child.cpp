// The plain-Chrome sign-in in a process of its own, for tests that type into it through a pty:
//   zvtest_seed_child PROFILE [reopen]
// The addresses come from ZV_TEST_SEED_URLS (separated by spaces; none when it is empty), the
// platform from ZV_TEST_PLATFORM. After the run it prints "RESULT true|false", "STATUS eof",
// "STATUS interrupted" or "ERROR <text>".
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli/login_seed.hpp"
#include "core/interrupt.hpp"
#include "core/line_reader.hpp"
#include "core/loop.hpp"
#include "core/platform.hpp"

int main(int argc, char** argv) {
  using namespace zv;
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  if (argc < 2) return 2;
  const std::string profile = argv[1];
  const bool reopen = argc > 2 && std::string(argv[2]) == "reopen";
  if (const char* p = std::getenv("ZV_TEST_PLATFORM")) core::_set_supervisor_platform_for_tests(p);
  std::vector<std::string> urls;
  if (const char* u = std::getenv("ZV_TEST_SEED_URLS")) {
    std::istringstream in(u);
    for (std::string url; in >> url;) urls.push_back(url);
  }
  core::install_interrupt_handler("\nCancelled.\n");
  std::string outcome;
  try {
    auto seed = cli::_seed_login_plain_chrome(profile, urls, "profile 1", reopen);
    auto fut = asio::co_spawn(core::loop(), std::move(seed), asio::use_future);
    core::run_loop();
    outcome = fut.get() ? "RESULT true" : "RESULT false";
  } catch (const core::KeyboardInterrupt&) {
    outcome = "STATUS interrupted";
  } catch (const core::EndOfInput&) {
    outcome = "STATUS eof";
  } catch (const std::exception& e) {
    outcome = std::string("ERROR ") + e.what();
  }
  std::printf("%s\n", outcome.c_str());
  std::fflush(stdout);
  return 0;
}
