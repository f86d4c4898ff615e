#include "cli/login_seed.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "cli/chrome_profile.hpp"
#include "cli/chrome_ready.hpp"
#include "core/console.hpp"
#include "core/interrupt.hpp"
#include "core/line_reader.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace zv::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void line(const std::string& s) {
  std::string text = s + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string resolved_or_given(const std::string& dir) {
  std::error_code ec;
  auto abs = fs::absolute(dir, ec);
  if (ec) return dir;
  auto canon = fs::weakly_canonical(abs, ec);
  return ec ? dir : canon.string();
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) out += (i ? " " : "") + argv[i];
  return out;
}

}  // namespace

std::vector<std::string> _plain_chrome_argv(const std::string& executable,
                                            const std::string& profile_dir,
                                            const std::vector<std::string>& service_urls) {
  std::vector<std::string> argv = {executable,
                                   "--user-data-dir=" + profile_dir,
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--remote-debugging-pipe",
                                   "--disable-blink-features=AutomationControlled"};
  argv.insert(argv.end(), service_urls.begin(), service_urls.end());
  return argv;
}

asio::awaitable<bool> _seed_login_plain_chrome(std::string profile_dir,
                                               std::vector<std::string> service_urls,
                                               std::string label, bool reopen) {
  using core::_c;
  auto exe = _find_chrome_executable();
  if (!exe || exe->empty()) {
    line("  " + _c(core::_WARN, "Google Chrome not found \u2014 cannot open a real browser to sign in."));
    line("  " + _c(core::_DIM, "     " + _chrome_install_hint()));
    co_return false;
  }
  // A Chrome on the profile may be a run's or a window the user has open there: never ended
  // here.
  auto count = [profile_dir] { return _count_chrome_for_profile(profile_dir); };
  if (co_await core::run_blocking(std::move(count)) > 0)
    throw std::runtime_error("the profile " + profile_dir +
                             " is open in another Chrome; close that Chrome first");

  auto argv = _plain_chrome_argv(*exe, profile_dir, service_urls);
  std::string home;
  try {
    home = core::_home_dir().string();
  } catch (const std::exception&) {
  }
  core::log("[login] seed plain-Chrome profile_dir=" + resolved_or_given(profile_dir) +
            " home=" + home + " invocation=" + joined(argv));
  line("  " + _c(core::_DIM, reopen ? "Reopening your real Chrome \u2014 fix the flagged platforms "
                                      "(sign in / switch to Pro)."
                                    : "Opening your real Chrome \u2014 " + label +
                                          ". Sign in normally."));
  std::string why;
  auto chrome = _start_plain_chrome(argv, &why);
  if (!chrome) {
    core::log("login: failed to launch plain Chrome: " + why, "WARN");
    line("  " + _c(core::_WARN, "Could not launch Chrome: " + core::cut_chars(why, 120)));
    co_return false;
  }

  line("");
  line("  " + _c(core::_BOLD, "In the Chrome window that just opened:"));
  line("    " + _c(core::_DIM, "1.") + " Sign in to each platform (ChatGPT, Gemini, Claude, NotebookLM).");
  line("    " + _c(core::_DIM, "2.") + " Complete any \"verify you are human\" check yourself.");
  line("    " + _c(core::_DIM, "3.") + " Use your Pro / paid account where you have one.");
  line("");

  std::exception_ptr failure;
  bool cancelled = false;  // end of input or Ctrl+C: the user's cancel
  try {
    std::string prompt =
        "  " + _c(core::_ACCENT, ">") + "  Press Enter when you are signed in and done  ";
    co_await core::ask_line(std::move(prompt));
    bool slept = co_await core::sleep_for(2500ms, &core::interrupt_event());
    if (!slept) throw core::KeyboardInterrupt{};
  } catch (const core::EndOfInput&) {
    failure = std::current_exception();
    cancelled = true;
  } catch (const core::KeyboardInterrupt&) {
    failure = std::current_exception();
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancelled) line("");
  if (failure && core::is_cancellation(failure))
    co_await asio::this_coro::reset_cancellation_state();
  co_await _close_chrome_gracefully(&*chrome, profile_dir);
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

}  // namespace zv::cli
