/*
 * Checks the decorated terminal output byte by byte: rules, headers, step titles, the state rune
 * and the fading line. Most tests fix the colour switch and COLUMNS for one scope, capture
 * standard output and compare it with text built from the same colour constants. The fade and the
 * terminal's own width need a real terminal, so the last two tests put a pseudo-terminal in place
 * of standard output and give it back before they compare.
 */
#include "core/banner.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>

#include "capture.hpp"
#include "core/text.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

using test::captured;
using test::ColorSwitch;
using testkit::ScopedEnv;

// Repeats a whole string, because std::string(n, c) takes a single char and a line glyph such as
// U+2500 is three bytes in UTF-8. `n` therefore counts glyphs, not bytes.
std::string rep(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The width is the column count less 4, held to the maximum and then to at least 10. So 50 gives
// 46, 200 is cut to 62 and 3 is raised to 10. The lower limit wins over the maximum: 120 columns
// with a maximum of 5 still give 10.
TEST(Rule, WidthFollowsTheTerminal) {
  ColorSwitch off(false);
  struct Case {
    std::optional<std::string> columns;
    int max_width;
    size_t want;
  };
  const Case cases[] = {
      {"66", 62, 62}, {"200", 62, 62}, {std::nullopt, 62, 62}, {"50", 62, 46},
      {"14", 62, 10}, {"3", 62, 10},   {"120", 5, 10},         {"120", 58, 58},
  };
  for (const auto& c : cases) {
    ScopedEnv cols("COLUMNS", c.columns);
    // Rows with 62 call `_rule` without arguments, which also pins its default glyph and maximum.
    std::string r = c.max_width == 62 ? _rule() : _rule("\u2500", _DIM, c.max_width);
    EXPECT_EQ(r, rep("\u2500", c.want)) << c.columns.value_or("(none)") << " " << c.max_width;
  }
  ScopedEnv cols("COLUMNS", "30");
  EXPECT_EQ(_rule("=", _DIM, 62), std::string(26, '='));
}

TEST(Rule, ColouredAsAsked) {
  ColorSwitch on(true);
  ScopedEnv cols("COLUMNS", "14");
  EXPECT_EQ(_rule("\u2508", _OK), _OK + rep("\u2508", 10) + _RESET);
  EXPECT_EQ(_rule(), _DIM + rep("\u2500", 10) + _RESET);
}

// The wipe covers two columns less than the width, at least 20 and with no upper limit as for a
// rule: 10 gives 20, 200 gives 198. The carriage return at the end leaves the cursor at the start
// of the cleared line.
TEST(StatusLine, WipeWidth) {
  const std::pair<const char*, size_t> cases[] = {{"80", 78}, {"22", 20}, {"10", 20}, {"200", 198}};
  for (const auto& [cols, n] : cases) {
    ScopedEnv c("COLUMNS", cols);
    EXPECT_EQ(captured([] { _clear_status_line(); }), "\r" + std::string(n, ' ') + "\r") << cols;
  }
}

// Only the bars follow the terminal, 62 glyphs at 120 columns and 26 at 30; the indents of 19 and
// 16 stay fixed. The plain row passes an accent too, to show that it leaves no codes behind when
// colour is off.
TEST(Banner, BrandedHeader) {
  struct Case {
    const char* name;
    bool colour;
    const char* columns;
    std::string accent;
    const char* gloss;
    std::string want;
  };
  const std::string plain_bar = rep("\u2501", 62);
  const std::string coloured_bar = _DIM + rep("\u2501", 26) + _RESET;
  const Case cases[] = {
      {"plain, wide terminal", false, "120", _BOLD + _OK, "the watch begins",
       "\n  " + plain_bar + "\n\n" + std::string(19, ' ') + "ZELVANE\n" + std::string(16, ' ') +
           "\u25c6  vigil \u00b7 the watch begins\n\n  " + plain_bar + "\n"},
      {"coloured, narrow terminal", true, "30", _WARN, "gloss",
       "\n  " + coloured_bar + "\n\n" + std::string(19, ' ') + _BOLD + _ACCENT + "ZELVANE" +
           _RESET + "\n" + std::string(16, ' ') + _WARN + "\u25c6" + _RESET + "  " + _WARN +
           "vigil" + _RESET + " " + _DIM + "\u00b7" + _RESET + " " + _DIM + "gloss" + _RESET +
           "\n\n  " + coloured_bar + "\n"},
  };
  for (const auto& c : cases) {
    ColorSwitch colour(c.colour);
    ScopedEnv cols("COLUMNS", c.columns);
    std::string out = captured([&] { _branded_header("vigil", c.accent, c.gloss); });
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(Banner, PairingBannerWithFiveStages) {
  ColorSwitch off(false);
  ScopedEnv cols("COLUMNS", "40");
  std::string out = captured([] { _setup_logo(); });
  auto lines = splitlines(out);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[4], std::string(16, ' ') + "\u25c6  vinculum \u00b7 the bond is forged");
  EXPECT_EQ(lines[7], "");
  const std::string preview =
      "  Five steps:   1 Token   \u2192   2 On StartUp   \u2192   3 API Keys   \u2192   4 Logins   \u2192   5 Ready";
  EXPECT_EQ(lines[8], preview);
  // The preview keeps its full 88 characters although COLUMNS is 40, so it is neither wrapped nor
  // cut. Characters are counted because each arrow takes three bytes.
  EXPECT_EQ(char_count(lines[8]), 88u);
}

// The rule below a step title stops at 58, so 100 columns give 58 and 20 give 16.
TEST(Banner, StepHeader) {
  {
    ColorSwitch off(false);
    ScopedEnv cols("COLUMNS", "100");
    EXPECT_EQ(captured([] { _setup_step(2, 5, "API Keys"); }),
              "\n  [2/5] API Keys\n  " + rep("\u2500", 58) + "\n");
  }
  ColorSwitch on(true);
  ScopedEnv cols("COLUMNS", "20");
  EXPECT_EQ(captured([] { _setup_step(10, 12, "Ready"); }),
            "\n  " + _ACCENT + _BOLD + "[10/12]" + _RESET + " " + _BOLD + "Ready" + _RESET +
                "\n  " + _DIM + rep("\u2500", 16) + _RESET + "\n");
}

// A supervised state ignores `to`. Otherwise only "on" and "nothing-to-undo" change the text, and
// another word such as "off" reads like none.
TEST(Rune, Table) {
  ColorSwitch on(true);
  struct Case {
    bool supervised;
    std::optional<std::string_view> to;
    std::string want;
  };
  const Case cases[] = {
      {true, std::nullopt, _OK + "\u25c6 vigilans" + _RESET},
      {true, "on", _OK + "\u25c6 vigilans" + _RESET},
      {true, "nothing-to-undo", _OK + "\u25c6 vigilans" + _RESET},
      {false, "on", _DIM + "\u25c7 quiescens \u2192 " + _RESET + _OK + "vigilans" + _RESET},
      {false, "nothing-to-undo", _DIM + "\u25c7 quiescens \u2014 nothing to undo" + _RESET},
      {false, std::nullopt, _DIM + "\u25c7 quiescens" + _RESET},
      {false, "off", _DIM + "\u25c7 quiescens" + _RESET},
  };
  for (const auto& c : cases) EXPECT_EQ(_zavuz_rune(c.supervised, c.to), c.want);
  ColorSwitch off(false);
  EXPECT_EQ(_zavuz_rune(false, "on"), "\u25c7 quiescens \u2192 vigilans");
}

// Captured output is no terminal, so the line is printed once, unfaded, with its own codes intact.
// Finishing within ten seconds although 30.0 was passed shows that no such wait took place.
TEST(Flourish, PrintsOnceWithoutWaitingWhenItCannotFade) {
  const bool colours[] = {false,
                          true};  // with colour on, standard output here is still no terminal
  for (bool colour : colours) {
    ColorSwitch c(colour);
    auto t0 = std::chrono::steady_clock::now();
    std::string out = captured([] { _print_with_flourish("  \x1b[1mdone\x1b[0m", _DIM, 30.0); });
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(out, "  \x1b[1mdone\x1b[0m\n");
  }
  ColorSwitch on(true);
  EXPECT_EQ(captured([] { _print_with_flourish("plain", std::nullopt, 30.0); }), "plain\n");
}

// Standard output on a pseudo-terminal for one scope; what was written is read from its master.
class PtyStdout {
 public:
  PtyStdout() {
    // Raw mode switches off output processing; otherwise the terminal would turn each "\n" into
    // "\r\n" and the byte comparisons would fail.
    termios raw{};
    cfmakeraw(&raw);
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, &raw, nullptr), 0);
    // Text still buffered belongs to the old output and has to leave before the descriptor is
    // switched.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(slave_, STDOUT_FILENO);
  }
  ~PtyStdout() {
    restore();
    ::close(master_);
  }
  // Runs early from a test and again from the destructor; a negative `saved_` makes the second
  // call do nothing. The flush comes first, so that buffered text still reaches the
  // pseudo-terminal. The master stays open for `drain`.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(slave_);
    saved_ = -1;
  }
  // Call after `restore`, which flushes the text and closes the slave side. Reading ends when
  // nothing arrives for 200 ms or when the read reports the end or an error, as it does on Linux
  // once no slave is open.
  std::string drain() {
    std::string all;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }

 private:
  int master_ = -1, slave_ = -1, saved_ = -1;
};

TEST(Flourish, FadesOnAColourTerminal) {
  ColorSwitch on(true);
  PtyStdout pty;
  _print_with_flourish("  " + _c(_OK, "\u2713") + " all set", _DIM, 0.0);
  pty.restore();
  std::string got = pty.drain();
  // The line is first printed in its own colours, then the cursor goes up one line, erases it and
  // prints it again dimmed. The inner codes are dropped the second time, since the reset after the
  // tick would end the dimming early.
  EXPECT_EQ(got, "  " + _OK + "\u2713" + _RESET + " all set\n" + "\x1b[F\r\x1b[2K" + _DIM +
                     "  \u2713 all set" + _RESET + "\n");
}

TEST(Terminal, ColumnsFromTheTerminalItself) {
  ScopedEnv cols("COLUMNS", std::nullopt);
  PtyStdout pty;
  winsize ws{};
  ws.ws_col = 33;
  ws.ws_row = 10;
  ::ioctl(STDOUT_FILENO, TIOCSWINSZ, &ws);
  ColorSwitch off(false);
  // Has to run while standard output is still the pseudo-terminal, whose 33 columns less 4 give
  // the 29 expected below.
  std::string r = _rule();
  pty.restore();
  EXPECT_EQ(r, rep("\u2500", 29));
}

}  // namespace
}  // namespace zv::core
