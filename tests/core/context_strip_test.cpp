/*
 * Compares, character by character, what two terminal printers write: a strip of label and value
 * rows, and a closing list of commands to run next. Output is captured as one string and compared
 * whole, so padding, blank lines and colour codes count. The next-action tests go through one
 * helper that fixes the installed version and leaves the version lookup to the test.
 */
#include "core/context_strip.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "capture.hpp"
#include "core/console.hpp"
#include "core/paths.hpp"
#include "core/worker.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

using test::captured;
using test::ColorSwitch;
using testkit::ScopedEnv;

TEST(ContextStrip, EmptyPrintsNothing) {
  EXPECT_EQ(captured([] { _render_context_strip({}); }), "");
}

// The value column starts four characters after the longest label. "Paired to" has 9, so values
// start after 13: "Device:" takes 7 and gets 6 spaces.
TEST(ContextStrip, ValuesAligned) {
  ColorSwitch off(false);
  EXPECT_EQ(captured([] {
              _render_context_strip({{"Paired to", "ada@example.com"}, {"Device", "lab-3"}});
            }),
            "\n  Paired to:   ada@example.com\n  Device:      lab-3\n");
  EXPECT_EQ(captured([] {
              _render_context_strip({{"Power", "\u26a1 On AC"}});
            }),
            "\n  Power:   \u26a1 On AC\n");
  // Labels are measured in characters, not bytes.
  EXPECT_EQ(captured([] {
              // "Gerät" is 5 characters but 6 bytes in UTF-8, so "API:" gets five spaces; counting
              // bytes would give it six.
              _render_context_strip({{"Gerät", "a"}, {"API", "b"}});
            }),
            "\n  Gerät:   a\n  API:     b\n");
}

// The dim piece is padded to the longest label plus two, here 8, so "API:" carries four spaces
// inside the colour. Two plain spaces follow, and the value keeps its own colour codes.
TEST(ContextStrip, FillSpacesSitInsideTheDimPiece) {
  ColorSwitch on(true);
  std::string chip = _c(_OK, "(active)");
  EXPECT_EQ(captured([&] {
              _render_context_strip({{"Device", "lab-3 " + chip}, {"API", "8000"}});
            }),
            "\n  " + _DIM + "Device: " + _RESET + "  lab-3 " + chip + "\n  " + _DIM +
                "API:    " + _RESET + "  8000\n");
}

const std::string kCheckout(_CHECKOUT_INVOCATION);

// The installed version is pinned to 0.1.12 so the update row has a fixed text; `newer` stands in
// for the lookup of a later release and may throw.
std::string render(const NextActions& items, const std::string& prog,
                   std::function<std::optional<std::string>()> newer) {
  return captured([&] {
    detail::render_next_actions(items, prog, kCheckout, newer,
                                [] { return std::string("0.1.12"); });
  });
}

TEST(NextActions, Table) {
  ColorSwitch off(false);
  ScopedEnv cols("COLUMNS", "100");
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 62; ++i) r += "\u2508";
    return r;
  }();
  const std::string head = "\n  " + rule + "\n  Next\n";
  auto none = [] { return std::optional<std::string>(); };
  auto raises = []() -> std::optional<std::string> { throw std::runtime_error("index down"); };
  auto newer = [] { return std::optional<std::string>("0.1.13"); };
  // The padding needs the checkout invocation to be at most 30 characters, since the options with
  // their spaces take 20. A longer one would wrap the unsigned subtraction round to a huge length.
  std::string long_cmd = kCheckout + " --resurrect --deep ";
  long_cmd += std::string(50 - long_cmd.size(), 'x');
  ASSERT_EQ(long_cmd.size(), 50u);
  const std::string short_cmd = "zv --pair -x";  // 12 characters, no checkout invocation in it
  struct Case {
    const char* name;
    NextActions items;
    std::string prog;
    std::function<std::optional<std::string>()> newer;
    std::string want;
  };
  // Descriptions start three spaces after the command column, whose width is the longest command
  // but at most 40. In the last case the 12-character command gets 28 spaces of fill, while the
  // 50-character one overruns the column and keeps the three spaces.
  const Case cases[] = {
      {"nothing to show", {}, "zelvane", none, ""},
      {"empty newer text counts as none",
       {},
       "zelvane",
       [] { return std::optional<std::string>(""); },
       ""},
      {"update row alone",
       {},
       "zelvane",
       newer,
       head +
           "    \u2192  zelvane --update   update available \u2014 v0.1.13 is on PyPI (you have v0.1.12)\n\n"},
      {"update row leads the caller's rows, program swapped in",
       {{kCheckout + " --serve", "start the backend"}},
       "zelvane",
       newer,
       head +
           "    \u2192  zelvane --update   update available \u2014 v0.1.13 is on PyPI (you have v0.1.12)\n" +
           "    \u2192  zelvane --serve    start the backend\n\n"},
      {"version check raising shows the caller's rows only",
       {{kCheckout + " --doctor", "check this device"}},
       "zelvane",
       raises,
       head + "    \u2192  zelvane --doctor   check this device\n\n"},
      {"started from the checkout: commands unchanged",
       {{kCheckout + " --serve", "start"}},
       kCheckout,
       none,
       head + "    \u2192  " + kCheckout + " --serve   start\n\n"},
      {"long command printed whole, width capped at 40",
       {{short_cmd, "pair"}, {long_cmd, "deep clean"}},
       kCheckout,
       none,
       head + "    \u2192  " + short_cmd + std::string(28, ' ') + "   pair\n" + "    \u2192  " +
           long_cmd + "   deep clean\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.items, c.prog, c.newer), c.want) << c.name;
}

// Uses a program name that differs from the checkout invocation and a newer version, so both the
// swap and the extra row happen while the caller's list must stay as it was.
TEST(NextActions, CallersListIsNotChanged) {
  ColorSwitch off(false);
  NextActions items = {{kCheckout + " --serve", "start"}};
  render(items, "zelvane", [] { return std::optional<std::string>("9.9.9"); });
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].first, kCheckout + " --serve");
}

TEST(NextActions, ColouredPieces) {
  ColorSwitch on(true);
  // With 14 columns the rule shrinks to 10 marks, where the table above expects 62 at 100 columns.
  ScopedEnv cols("COLUMNS", "14");
  std::string out = render({{"a", "b"}}, "zelvane", [] { return std::nullopt; });
  std::string rule;
  for (int i = 0; i < 10; ++i) rule += "\u2508";
  EXPECT_EQ(out, "\n  " + _DIM + rule + _RESET + "\n  " + _DIM + "Next" + _RESET + "\n    " +
                     _ACCENT + "\u2192" + _RESET + "  " + _BOLD + "a" + _RESET + "   " + _DIM +
                     "b" + _RESET + "\n\n");
}

}  // namespace
}  // namespace zv::core
