// The pairing's questions in a process of their own, for tests that type into it through a
// pipe or a pty:
//   zvtest_pair_child keys      runs the API-key stage
//   zvtest_pair_child ask       asks one hidden question, then one plain question
// ZV_TEST_PROGRAM_DIR is the folder of the env file. After the run it prints "STATUS <word>"
// ("done", "interrupted"), whether ANTHROPIC_API_KEY and GEMINI_API_KEY equal
// ZV_TEST_EXPECT_ANTHROPIC / ZV_TEST_EXPECT_GEMINI, and whether the terminal echoes.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/pair_keys.hpp"
#include "core/api_keys.hpp"
#include "core/interrupt.hpp"
#include "core/line_reader.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  using namespace zv;
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (auto dir = env_or("ZV_TEST_PROGRAM_DIR"); !dir.empty()) core::_set_program_dir_for_tests(dir);
  core::_init_paths();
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
