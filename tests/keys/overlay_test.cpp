// The web-app key layers as pure functions.
#include <gtest/gtest.h>

#include "core/api_keys.hpp"

namespace zv::core {
namespace {

TEST(KeyOverlays, DeviceLayer) {
  const Record keys = Record::parse(R"({
    "anthropic": "  sk-account  ", "gemini": "   ", "deepgram": "dg", "number": 7,
    "byDevice": {
      "dev-1": {"anthropic": " sk-dev1 ", "gemini": "", "extra": "x1", "bad": false},
      "dev-2": {"anthropic": "sk-dev2"},
      "dev-3": "not a map"
    }
  })");
  struct Case {
    const char* what;
    std::optional<std::string> device;
    KeyMap out;
  };
  const Case cases[] = {
      {"no device id", std::nullopt, {{"anthropic", "sk-account"}, {"deepgram", "dg"}}},
      {"this device's entry wins, blanks fall back, new fields add",
       "dev-1",
       {{"anthropic", "sk-dev1"}, {"deepgram", "dg"}, {"extra", "x1"}}},
      {"an entry that is no map changes nothing",
       "dev-3",
       {{"anthropic", "sk-account"}, {"deepgram", "dg"}}},
      {"another device's entry never applies",
       "dev-9",
       {{"anthropic", "sk-account"}, {"deepgram", "dg"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(_overlay_device_keys(keys, c.device), c.out) << c.what;
  EXPECT_EQ(_overlay_device_keys(Record(), "dev-1"), KeyMap{});
  EXPECT_THROW(_overlay_device_keys(Record("text"), "dev-1"), std::invalid_argument);
  // byDevice of the wrong kind: the flat layer alone.
  EXPECT_EQ(_overlay_device_keys(Record::parse(R"({"gemini": "g", "byDevice": ["x"]})"), "dev-1"),
            (KeyMap{{"gemini", "g"}}));
}

TEST(KeyOverlays, SubmitterLayerOverridesOnlyAnthropicAndGemini) {
  const KeyMap owner{{"anthropic", "sk-owner"}, {"gemini", "g-owner"}, {"deepgram", "dg-owner"}};
  const Record sharer = Record::parse(R"({
    "anthropic": "sk-sharer-account",
    "byDevice": {"dev-1": {"gemini": " g-sharer ", "deepgram": "dg-sharer", "anthropic": "  "},
                 "dev-2": {"anthropic": "sk-sharer-dev2", "gemini": "g-sharer-dev2"}}
  })");
  auto [one, f1] = _overlay_submitter_keys(owner, sharer, "dev-1");
  EXPECT_EQ(one,
            (KeyMap{{"anthropic", "sk-owner"}, {"gemini", "g-sharer"}, {"deepgram", "dg-owner"}}));
  EXPECT_EQ(f1, std::vector<std::string>{"gemini"});
  auto [two, f2] = _overlay_submitter_keys(owner, sharer, "dev-2");
  EXPECT_EQ(two.at("anthropic"), "sk-sharer-dev2");
  EXPECT_EQ(f2, (std::vector<std::string>{"anthropic", "gemini"}));
  auto [none, f3] = _overlay_submitter_keys(owner, sharer, std::nullopt);
  EXPECT_EQ(none, owner);
  EXPECT_TRUE(f3.empty());
  auto [empty, f4] = _overlay_submitter_keys(owner, Record(), "dev-1");
  EXPECT_EQ(empty, owner);
  EXPECT_TRUE(f4.empty());
}

}  // namespace
}  // namespace zv::core
