// The pairing's questions in a process of their own, for tests that type into it through a
// pipe or a pty:
//   zvtest_pair_child keys      runs the API-key stage
//   zvtest_pair_child ask       asks one hidden question, then one plain question
//   zvtest_pair_child pair S    runs `--pair` stage 1 with the stand-in S for stages 2 to 5:
//                               true, false, interrupt, question (Ctrl+C there cancels the
//                               stage and answers false), keys (the API-key stage, then true;
//                               Ctrl+C there answers false), keys-false (the same, then false)
// The pairing takes its settings from the environment (FE_BASE_URL, PROJECT_ID, the emulator
// hosts); ZV_TEST_PLATFORM forces the supervisor platform.
// ZV_TEST_PROGRAM_DIR is the folder of the env file; ZV_TEST_FAST_CLOCK=N runs the pairing's
// waits on a clock N times faster than real time. After the run it prints "STATUS <word>"
// ("done", "interrupted"), whether ANTHROPIC_API_KEY and GEMINI_API_KEY equal
// ZV_TEST_EXPECT_ANTHROPIC / ZV_TEST_EXPECT_GEMINI, and whether the terminal echoes.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "cli/module_load.hpp"
#include "cli/pair.hpp"
#include "cli/pair_keys.hpp"
#include "core/console.hpp"
#include "core/platform.hpp"
#include "core/worker.hpp"
#include "outside/auth.hpp"
#include "core/api_keys.hpp"
#include "core/interrupt.hpp"
#include "core/line_reader.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "testkit/wait_clocks.hpp"

namespace {

std::string env_or(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

asio::awaitable<void> ask_two() {
  std::string a = co_await zv::core::ask_line("hidden? ", true);
  std::printf("got hidden of %zu bytes\n", a.size());
  std::string b = co_await zv::core::ask_line("plain? ");
  std::printf("got plain '%s'\n", b.c_str());
}

std::string g_standin;

asio::awaitable<bool> stand_in(zv::cli::PairStagesArgs a) {
  std::printf("STAGES profile=%s linked_uid=%s linked_email=%s initial=%s token=[%s] device=%s\n",
              a.profile_dir.c_str(), a.linked_uid.c_str(), a.linked_email.c_str(),
              a.initial_paired_uid ? a.initial_paired_uid->c_str() : "<none>", a.token.c_str(),
              a.device_id_for_progress.c_str());
  std::fflush(stdout);
  if (g_standin == "false") co_return false;
  if (g_standin == "interrupt") throw zv::core::KeyboardInterrupt{};
  if (g_standin == "question") {
    bool cancelled = false;
    try {
      co_await zv::core::ask_line("  >  Start on login? [Y/n]: ");
    } catch (const zv::core::KeyboardInterrupt&) {
      cancelled = true;
    }
    if (cancelled) {
      zv::core::take_back_interrupt();
      zv::core::log("Pairing cancelled by user (Stage 2 \u2014 On Startup)");
      co_return false;
    }
  }
  if (g_standin == "keys" || g_standin == "keys-false") {
    bool cancelled = false;
    try {
      co_await zv::cli::_pair_prompt_api_keys(a.linked_uid);
    } catch (const zv::core::KeyboardInterrupt&) {
      cancelled = true;
    }
    if (cancelled) {
      zv::core::take_back_interrupt();
      zv::core::log("Pairing cancelled by user (Stage 3 \u2014 API keys)");
      co_return false;
    }
    co_return g_standin == "keys";
  }
  co_return true;
}

int pair_entry(int, char**) {
  using namespace zv;
  cli::set_pair_stages(&stand_in);
  auto fut = asio::co_spawn(core::loop(), cli::cmd_pair_v2(""), asio::use_future);
  core::run_loop();
  fut.get();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zv;
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (auto dir = env_or("ZV_TEST_PROGRAM_DIR"); !dir.empty()) core::_set_program_dir_for_tests(dir);
  core::_init_paths();
  if (scenario == "pair") {
    g_standin = argc > 2 ? argv[2] : "true";
    core::_init_profile_dir();
    core::_PROG = "zelvane";
    outside::auth::v2_flow::init_auth();
    if (auto p = env_or("ZV_TEST_PLATFORM"); !p.empty()) core::_set_supervisor_platform_for_tests(p);
    std::optional<testkit::FastClock> clock;
    if (auto n = env_or("ZV_TEST_FAST_CLOCK"); !n.empty()) clock.emplace(std::stoi(n));
    int rc = cli::direct_run(argc, argv, &pair_entry);
    std::fflush(stdout);
    return rc;
  }
  core::install_interrupt_handler("\nCancelled.\n");
  std::string status = "done";
  try {
    asio::awaitable<void> body = scenario == "keys" ? cli::_pair_prompt_api_keys("uid-1") : ask_two();
    auto fut = asio::co_spawn(core::loop(), std::move(body), asio::use_future);
    core::run_loop();
    fut.get();
  } catch (const core::KeyboardInterrupt&) {
    status = "interrupted";
  } catch (const core::EndOfInput&) {
    status = "eof";
  }
  std::printf("STATUS %s\n", status.c_str());
  auto matches = [](const char* var, const char* expect) {
    std::string want = env_or(expect);
    std::string have = env_or(var);
    return have.empty() ? "unset" : (have == want ? "expected" : "other");
  };
  std::printf("ANTHROPIC %s\n", matches("ANTHROPIC_API_KEY", "ZV_TEST_EXPECT_ANTHROPIC"));
  std::printf("GEMINI %s\n", matches("GEMINI_API_KEY", "ZV_TEST_EXPECT_GEMINI"));
  std::printf("RESOLVES %s\n",
              core::resolve_api_key().value_or("") == env_or("ZV_TEST_EXPECT_ANTHROPIC") &&
                      !env_or("ZV_TEST_EXPECT_ANTHROPIC").empty()
                  ? "yes"
                  : "no");
  termios tio{};
  bool echo = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &tio) == 0 && (tio.c_lflag & ECHO);
  std::printf("ECHO %s\n", echo ? "on" : "off");
  std::fflush(stdout);
  return status == "interrupted" ? 130 : 0;
}
