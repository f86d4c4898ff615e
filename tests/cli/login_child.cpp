// The sign-in command and its flow in a process of their own, driven through a pty:
//   zvtest_login_child flow N1,N2,... [add]   the flow over those profiles (verify mode "skip")
//   zvtest_login_child login                  `--login` through the program's entry
//   zvtest_login_child one MODE GATE PROFILE  one profile's sign-in (MODE "verify", "skip" or
//                                             "ask"; GATE "gate" asks first); prints
//                                             "ROW name|ok|detail" per row, then "STATUS <word>"
//                                             and "RESULTS <json>"
// The one-profile mode starts its automated browser with ZV_TEST_CHROMIUM and the switches of
// ZV_TEST_CHROMIUM_ARGS (one a line), asks the model at ZV_TEST_ANTHROPIC_URL with the key
// ZV_TEST_ANTHROPIC_KEY (no client without them), and cuts its waits by ZV_TEST_WAIT_DIVISOR.
// ZV_TEST_SIGNINS scripts the one-profile sign-ins, one word per call, in order (the last one
// repeats): STATUS[:KEYS] returns STATUS ("ok", "no_chrome", "refused") with KEYS (joined by
// "+", or "all") recorded true and the other services false; "rows" prints three result rows
// and returns "ok" with every service; "error" throws an ordinary error; "eof" ends the input;
// "real" runs the real sign-in. Every scripted call prints "SIGNIN <folder> label=<label>
// reopen=<0|1> mode=<mode>". ZV_TEST_PROGRAM_DIR is the program folder. The flow mode prints
// "RESULT <json>" and "SEEDED <0|1>", or "STATUS eof" / "STATUS interrupted".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/backend_state.hpp"
#include "browser/launch_options.hpp"
#include "cli/entry.hpp"
#include "cli/login.hpp"
#include "cli/login_flow.hpp"
#include "cli/module_load.hpp"
#include "core/interrupt.hpp"
#include "core/line_reader.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/process_table.hpp"
#include "core/record.hpp"
#include "core/settings.hpp"
#include "core/llm/anthropic.hpp"

namespace {

using namespace zv;

// Every wait `divisor` times shorter.
class CutClock final : public core::WaitClock {
 public:
  explicit CutClock(int divisor) : divisor_(divisor) {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) override {
    asio::steady_timer t(co_await asio::this_coro::executor, d / divisor_);
    co_await t.async_wait(asio::use_awaitable);
  }

 private:
  int divisor_;
};

std::string env_or(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The automated browser: ZV_TEST_CHROMIUM with the switches of ZV_TEST_CHROMIUM_ARGS.
void use_test_browser(const std::string& log) {
  browser::LaunchOverride launch{env_or("ZV_TEST_CHROMIUM"), {}, log};
  std::istringstream args(env_or("ZV_TEST_CHROMIUM_ARGS"));
  for (std::string a; std::getline(args, a);)
    if (!a.empty()) launch.args.push_back(a);
  browser::_set_launch_override_for_tests(launch);
  core::_read_int_settings();
  core::_read_security_settings();
}

int run_one(const std::string& mode, bool gate, const std::string& profile) {
  use_test_browser(profile + ".browser.log");
  std::optional<CutClock> clock;
  if (!env_or("ZV_TEST_WAIT_DIVISOR").empty()) {
    clock.emplace(std::stoi(env_or("ZV_TEST_WAIT_DIVISOR")));
    core::set_wait_clock(&*clock);
  }
  std::optional<core::llm::AnthropicClient> cua;
  if (!env_or("ZV_TEST_ANTHROPIC_URL").empty()) {
    core::llm::AnthropicOptions o;
    o.base_url = env_or("ZV_TEST_ANTHROPIC_URL");
    cua.emplace(env_or("ZV_TEST_ANTHROPIC_KEY"), o);
  }
  core::install_interrupt_handler("\nCancelled.\n");
  cli::LoginResults results;
  cli::LoginOneProfileArgs a;
  a.label = "profile 1";
  a.results = &results;
  a.emit_row = [](const std::string& n, bool ok, const std::string& d) {
    std::printf("ROW %s|%d|%s\n", n.c_str(), ok ? 1 : 0, d.c_str());
    std::fflush(stdout);
  };
  a.verify_mode = mode;
  a.ask_reopen_if_signed_in = gate;
  std::string status;
  try {
    auto one = cli::_login_one_profile(profile, cua ? &*cua : nullptr, std::move(a));
    auto fut = asio::co_spawn(core::loop(), std::move(one), asio::use_future);
    core::run_loop();
    status = fut.get();
  } catch (const core::EndOfInput&) {
    status = "eof";
  } catch (const core::KeyboardInterrupt&) {
    status = "interrupted";
  } catch (const std::exception& e) {
    status = std::string("error ") + e.what();
  }
  Record r = Record::object();
  for (const auto& [k, v] : results) r[k] = v;
  std::printf("STATUS %s\nRESULTS %s\n", status.c_str(), r.dump().c_str());
  std::fflush(stdout);
  core::set_wait_clock(nullptr);
  return 0;
}

std::vector<std::string> g_script;
size_t g_next = 0;

asio::awaitable<std::string> scripted(std::string profile_dir, const core::llm::AnthropicClient*,
                                      cli::LoginOneProfileArgs args) {
  std::string word = g_script.empty() ? "ok:all" : g_script[std::min(g_next, g_script.size() - 1)];
  ++g_next;
  if (word == "real") {
    auto run = cli::_login_one_profile(profile_dir, nullptr, std::move(args));
    co_return co_await std::move(run);
  }
  std::printf("SIGNIN %s label=%s reopen=%d mode=%s\n",
              std::filesystem::path(profile_dir).filename().c_str(), args.label.c_str(),
              args.ask_reopen_if_signed_in ? 1 : 0, args.verify_mode.c_str());
  std::fflush(stdout);
  if (word == "error") throw std::runtime_error("scripted failure " + std::string(130, 'x'));
  if (word == "eof") throw core::EndOfInput();
  if (word == "rows") {
    args.emit_row("ChatGPT", true, "Pro \u2713");
    args.emit_row("Claude", false, "not signed in");
    args.emit_row("NotebookLM", true, "");
    word = "ok:all";
  }
  std::string status = word.substr(0, word.find(':'));
  std::string keys = word.find(':') == std::string::npos ? "" : word.substr(word.find(':') + 1);
  for (const auto& s : core::_LOGIN_SERVICES)
    (*args.results)[std::string(s.key)] =
        keys == "all" || ("+" + keys + "+").find("+" + std::string(s.key) + "+") != std::string::npos;
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (const char* dir = std::getenv("ZV_TEST_PROGRAM_DIR")) core::_set_program_dir_for_tests(dir);
  core::_init_profile_dir();
  core::_init_paths();
  if (const char* s = std::getenv("ZV_TEST_SIGNINS")) {
    std::istringstream in(s);
    for (std::string w; in >> w;) g_script.push_back(w);
    cli::detail::set_login_one_profile_for_tests(scripted);
  }
  if (mode == "login") {
    std::printf("PID %d\n", static_cast<int>(::getpid()));
    // Only this test's processes (their command lines name its home) can be a backend.
    cli::detail::set_backend_check_for_tests([] {
      const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/nonexistent";
      std::vector<core::ProcessInfo> own;
      for (auto& p : core::ProcessTable().processes()) {
        std::string line;
        for (auto& a : p.cmdline) line += a + " ";
        if (line.find(home) != std::string::npos) own.push_back(p);
      }
      return cli::detail::backend_in(own, ::getpid(),
                                     std::filesystem::path(core::_launcher_path()).filename().string());
    });
    char prog[] = "zelvane";
    char login[] = "--login";
    char* args[] = {prog, login, nullptr};
    cli::load_module(2, args);
    if (!env_or("ZV_TEST_CHROMIUM").empty()) use_test_browser(env_or("HOME") + "/browser.log");
    return cli::direct_run(2, args, &cli::entry);
  }
  if (mode == "one" && argc >= 5) return run_one(argv[2], std::string(argv[3]) == "gate", argv[4]);
  if (mode != "flow" || argc < 3) return 2;
  std::vector<long long> profiles;
  std::istringstream in(argv[2]);
  for (std::string n; std::getline(in, n, ',');)
    if (!n.empty()) profiles.push_back(std::stoll(n));
  const bool add = argc > 3 && std::string(argv[3]) == "add";
  core::install_interrupt_handler("\nCancelled.\n");
  try {
    auto flow = cli::run_login_flow(profiles, nullptr, std::nullopt, add, "skip");
    auto fut = asio::co_spawn(core::loop(), std::move(flow), asio::use_future);
    core::run_loop();
    auto [results, seeded] = fut.get();
    Record r = Record::object();
    for (const auto& [n, per] : results) {
      Record m = Record::object();
      for (const auto& [k, v] : per) m[k] = v;
      r[std::to_string(n)] = m;
    }
    std::printf("RESULT %s\nSEEDED %d\n", r.dump().c_str(), seeded ? 1 : 0);
  } catch (const core::EndOfInput&) {
    std::printf("STATUS eof\n");
  } catch (const core::KeyboardInterrupt&) {
    std::printf("STATUS interrupted\n");
  }
  std::fflush(stdout);
  return 0;
}
