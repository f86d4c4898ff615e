// The run's first stage as pure choices: which platforms a run checks, the launch card's
// details for a launch error, the configured skip of the sign-in check, and the spacing of
// new check tabs.
#include <gmock/gmock.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "run/phase0.hpp"

namespace zv::run {
namespace {

std::vector<std::string> keys(const std::vector<PreflightPlatform>& platforms) {
  std::vector<std::string> out;
  for (const auto& p : platforms) out.push_back(p.key);
  return out;
}

TEST(Phase0Choices, PlatformsFromTheJobsAgentsAndTheSkippedPhases) {
  const std::vector<std::string> all = {"chatgpt", "gemini", "claude", "notebooklm"};
  struct Case {
    const char* name;
    std::optional<Record> config;
    std::set<int> skip;
    std::vector<std::string> want;
  } cases[] = {
      {"no configuration: all four", std::nullopt, {}, all},
      {"a configuration that is no map", Record::array({1}), {}, all},
      {"no agents entry", Record{{"podcastLength", "short"}}, {}, all},
      {"an agents entry that is no map", Record{{"agents", "all"}}, {}, all},
      {"false switches an agent off", Record{{"agents", {{"chatgpt", false}, {"gemini", true}}}}, {},
       {"gemini", "claude", "notebooklm"}},
      {"phase 3 skipped drops NotebookLM", std::nullopt, {3}, {"chatgpt", "gemini", "claude"}},
      {"other skipped phases change nothing", std::nullopt, {1, 2}, all},
      {"everything off", Record{{"agents", {{"chatgpt", false}, {"gemini", false}, {"claude", false}}}}, {3}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(preflight_platforms(c.config, c.skip)), c.want) << c.name;
  const auto four = preflight_platforms(std::nullopt, {});
  EXPECT_EQ(four[0], (PreflightPlatform{"ChatGPT", "chatgpt"}));
  EXPECT_EQ(four[3], (PreflightPlatform{"NotebookLM", "notebooklm"}));
}

TEST(Phase0Choices, LaunchErrorDetails) {
  const std::string elsewhere =
      "The automation browser is already open elsewhere. Close any other research runs or browser windows, then "
      "Retry.";
  const std::string not_set_up = "The automation browser isn't set up on this machine. Reinstall it, then Retry.";
  const std::string other =
      "The automation browser couldn't start. Retry — if it keeps failing, check the setup on this machine.";
  using K = LaunchFailure;
  struct Case {
    const char* text;
    K kind;
    const std::string& want;
  } cases[] = {
      {"Failed to create ProcessSingleton: PROFILE in use by another process", K::unknown, elsewhere},
      {"profile directory is locked", K::unknown, elsewhere},
      {"Browser did not start: profile SingletonLock exists", K::unknown, elsewhere},
      {"profile settings are broken (browser said so)", K::unknown, not_set_up},
      {"Executable doesn't exist at /opt/chrome", K::unknown, not_set_up},
      {"Chromium crashed", K::unknown, not_set_up},
      {"connection closed", K::unknown, other},
      {"", K::unknown, other},
      // The session layer's kind decides over the words: every launch error names the browser.
      {"Browser did not start (/usr/bin/chromium): Target page, context or browser has been closed", K::started,
       other},
      {"Browser did not start (/opt/profile-lock/chrome): connection closed", K::started, elsewhere},
      {"Chrome (channel \"chrome\") is not installed: no Google Chrome found", K::not_found, not_set_up},
      {"Browser executable not found or not executable: /opt/chrome", K::not_found, not_set_up},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_launch_details(c.text, c.kind), c.want) << c.text;
}

TEST(Phase0Choices, ConfiguredSkipOfTheSignInCheck) {
  struct Case {
    Record config;
    bool skip;
  } cases[] = {
      {Record::object(), true},
      {Record::array(), true},
      {Record("skipInitVerify"), true},
      {Record{{"skipInitVerify", true}}, true},
      {Record{{"skipInitVerify", false}}, false},
      {Record{{"skipInitVerify", 0}}, false},
      {Record{{"skipInitVerify", ""}}, false},
      {Record{{"skipInitVerify", nullptr}}, false},
      {Record{{"skipInitVerify", "false"}}, true},  // a non-empty text is a true value
      {Record{{"skipInitVerify", 1}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(skip_verify_pref(c.config), c.skip) << c.config.dump();
}

TEST(Phase0Choices, TabSpacingIsUniformAndSeedable) {
  _seed_preflight_spacing(7);
  std::vector<double> first;
  for (int i = 0; i < 200; ++i) first.push_back(_next_preflight_spacing());
  for (double s : first) {
    EXPECT_GE(s, 2.5);
    EXPECT_LE(s, 4.5);
  }
  EXPECT_LT(*std::min_element(first.begin(), first.end()), 3.0);
  EXPECT_GT(*std::max_element(first.begin(), first.end()), 4.0);
  _seed_preflight_spacing(7);
  for (double s : first) EXPECT_EQ(_next_preflight_spacing(), s);
}

}  // namespace
}  // namespace zv::run
