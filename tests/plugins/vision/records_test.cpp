// What loading binds, the time limit setting, the value normalisers and the texts sent with
// every model call.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "harness.hpp"
#include "plugins/vision/records.hpp"

namespace zv::vision {
namespace {

using test::TestHost;
using testkit::ScopedEnv;

// Text that gives no positive number falls back to 20 seconds: unset, empty, a word, zero, a
// negative number and "nan". Surrounding spaces and exponents are accepted, so " 12 " is 12 and
// "1e1" is 10.
TEST(VisionLoad, BindsTheModelsAndTheTimeLimit) {
  struct Case {
    std::optional<std::string> env;
    double want;
  } cases[] = {
      {std::nullopt, 20.0}, {"", 20.0},   {"soon", 20.0}, {"0", 20.0},   {"-4", 20.0},
      {"nan", 20.0},        {"7.5", 7.5}, {" 12 ", 12.0}, {"1e1", 10.0},
  };
  TestHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    // Set before the load and kept to the end of the loop body, because loaded() takes the setting
    // afresh as well and must see the same value as the load did.
    ScopedEnv env("VX_VISION_TIMEOUT_S", c.env);
    host.load();
    EXPECT_EQ(loaded()->DEFAULT_TIMEOUT_S, c.want);
    EXPECT_EQ(loaded()->MODEL_SONNET, test::kLight);
    EXPECT_EQ(loaded()->MODEL_OPUS, test::kHeavy);
  }
}

// The host loads its env file after the plug-in has opened: what the file sets then (the time
// limit, the model ids the host answers) is what the next call takes, and a model id the host
// answers empty keeps the one before.
std::string& host_light() {
  // The host entry is a plain function pointer and can carry no captured state, so the id it
  // answers lives in a static that the test can change. The pointer from c_str() holds only until
  // the string is next assigned.
  static std::string id = test::kLight;
  return id;
}

TEST(VisionLoad, SettingsSetAfterTheLoadAreTheOnesUsed) {
  TestHost host;
  // The unary plus turns the lambda into an ordinary function pointer, which can then be cast to
  // the void* the table stores. This works only while the lambda captures nothing.
  host.fns[ZV_HOST_VISION_LIGHT_MODEL] =
      reinterpret_cast<void*>(+[]() -> const char* { return host_light().c_str(); });
  // The static outlives the test, so the id is put back to its starting value here as well as at
  // the end.
  host_light() = test::kLight;
  ScopedEnv unset("VX_VISION_TIMEOUT_S", std::nullopt);
  host.load();
  ASSERT_EQ(loaded()->DEFAULT_TIMEOUT_S, 20.0);
  {
    // What the env file sets once the plug-in is open.
    ScopedEnv file("VX_VISION_TIMEOUT_S", "45");
    host_light() = "claude-file-light";
    // There is no second host.load(): the call to loaded() is itself what picks up the changed
    // variable and the new model id.
    auto now = loaded();
    EXPECT_EQ(now->DEFAULT_TIMEOUT_S, 45.0);
    EXPECT_EQ(now->MODEL_SONNET, "claude-file-light");
    EXPECT_EQ(now->MODEL_OPUS, test::kHeavy);
    // The prices are keyed by model id, so the table has to be rebuilt when an id changes. The
    // light model's 3.0 moves to the new name, and the heavy model's entry stays as it was.
    EXPECT_EQ(now->_COST_PER_MTOK_INPUT,
              (std::vector<std::pair<std::string, double>>{{"claude-file-light", 3.0}, {test::kHeavy, 5.0}}));
    // The id kept is the last one that was not empty, "claude-file-light", and not the one bound
    // at load time.
    host_light() = "";
    EXPECT_EQ(loaded()->MODEL_SONNET, "claude-file-light");
  }
  // The inner scope has ended, so the time limit variable is unset again and the limit must return
  // to 20 instead of staying at 45.
  host_light() = test::kLight;
  EXPECT_EQ(loaded()->DEFAULT_TIMEOUT_S, 20.0);
  EXPECT_EQ(loaded()->MODEL_SONNET, test::kLight);
}

TEST(VisionLoad, FailsNamingWhatTheHostLacks) {
  struct Case {
    const char* missing;
    const char* named;  // empty: the load succeeds
  } cases[] = {
      {ZV_HOST_VISION_LIGHT_MODEL, "VISION_LIGHT_MODEL"},
      {ZV_HOST_VISION_HEAVY_MODEL, "VISION_HEAVY_MODEL"},
      {ZV_HOST_HTTP_REQUEST, "http_request"},
      {ZV_HOST_RESOLVE_API_KEY, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    // A new host for each case, so that an entry erased for one case is present again in the next.
    TestHost host;
    host.fns.erase(c.missing);
    // The key resolver is the one optional entry among these: without it the load succeeds and the
    // bound pointer is null, so code that calls it has to check first.
    if (*c.named == '\0') {
      EXPECT_NO_THROW(host.load());
      EXPECT_EQ(loaded()->resolve_api_key, nullptr);
      continue;
    }
    try {
      host.load();
      ADD_FAILURE() << "the load went through";
    } catch (const std::exception& e) {
      // Only the missing entry's name must appear somewhere in the message; the rest of the
      // wording is free to change.
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
  // Here the entry exists but answers an empty id. During a load there is no earlier id to keep,
  // so this throws, unlike an empty answer that arrives after a successful load.
  TestHost empty_id;
  empty_id.fns[ZV_HOST_VISION_HEAVY_MODEL] = reinterpret_cast<void*>(+[]() -> const char* { return ""; });
  EXPECT_THROW(empty_id.load(), std::runtime_error);
}

TEST(VisionLoad, EqualIdentifiersAreOneModel) {
  TestHost host;
  // Both entries now hold the same function and so answer the same id, which the load must accept
  // without treating it as a conflict.
  host.fns[ZV_HOST_VISION_HEAVY_MODEL] = host.fns[ZV_HOST_VISION_LIGHT_MODEL];
  host.load();
  EXPECT_EQ(loaded()->MODEL_SONNET, loaded()->MODEL_OPUS);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Only a value above 1.5 with a usable dimension is taken as pixels and divided; the result is
// then held within 0 to 1. 1238 over 1280 gives 0.9671875, while 1.5 sits on the limit and is
// clamped to 1.0. A zero dimension counts as none, which avoids the division. Infinity gives no
// value and is not clamped to 1.0.
TEST(VisionNormalisers, Ratios) {
  struct Case {
    Record v;
    std::optional<double> dim;
    std::optional<double> want;
  } cases[] = {
      {1238, 1280.0, 0.9671875},   // pixels divided back
      {1238, std::nullopt, 1.0},   // no dimension: clamped
      {1238, 0.0, 1.0},
      {1.2, 1280.0, 1.0},          // not above 1.5: not pixels
      {1.5, 1280.0, 1.0},
      {-0.2, 1280.0, 0.0},
      {"0.25", 1280.0, 0.25},
      {"abc", 1280.0, std::nullopt},
      {kNaN, 1280.0, std::nullopt},
      {kInf, 1280.0, std::nullopt},
      {nullptr, 1280.0, std::nullopt},
      {Record::array({1}), 1280.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.dump());
    EXPECT_EQ(_norm_ratio(c.v, c.dim), c.want);
  }
}

// Numbers are cut towards zero, so 12.9 gives 12 and -3.7 gives -3, but text must spell a whole
// number: "12.5" gives no value. Spaces around the digits are allowed.
TEST(VisionNormalisers, IntegersRealsAndTexts) {
  struct IntCase {
    Record v;
    std::optional<std::int64_t> want;
  } ints[] = {
      {"12", 12},          {12.9, 12},           {-3.7, -3},          {" -7 ", -7},
      {"12.5", std::nullopt}, {"", std::nullopt}, {kNaN, std::nullopt}, {nullptr, std::nullopt},
      {Record::object(), std::nullopt}, {1500, 1500},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.v.dump());
    EXPECT_EQ(_opt_int(c.v), c.want);
  }
  // Infinity raises an error while NaN just gives no value. The parse test's "an infinite wait"
  // case expects this same error type.
  EXPECT_THROW(_opt_int(kInf), OverflowError);

  struct FloatCase {
    Record v;
    std::optional<double> want;
  } floats[] = {
      {"1e3", 1000.0}, {"", std::nullopt}, {" 0.5 ", 0.5}, {"x1", std::nullopt},
      {3, 3.0},        {nullptr, std::nullopt}, {Record::array(), std::nullopt},
  };
  for (const auto& c : floats) {
    SCOPED_TRACE(c.v.dump());
    EXPECT_EQ(_opt_float(c.v), c.want);
  }
  // Infinity and NaN pass through as numbers here, whereas _norm_ratio gives no value for either.
  // NaN needs isnan because it never compares equal, not even to itself.
  EXPECT_TRUE(std::isinf(*_opt_float(kInf)));
  EXPECT_TRUE(std::isnan(*_opt_float(kNaN)));

  // Only null and the empty text count as absent. The number 0 is a value and becomes "0", and a
  // single space is kept untrimmed.
  struct StrCase {
    Record v;
    std::optional<std::string> want;
  } strs[] = {
      {0, "0"}, {"", std::nullopt}, {" ", " "}, {nullptr, std::nullopt}, {1.5, "1.5"},
      {"Enter", "Enter"},
  };
  for (const auto& c : strs) {
    SCOPED_TRACE(c.v.dump());
    EXPECT_EQ(_opt_str(c.v), c.want);
  }
}

// Inputs of one, two and three bytes cover both paddings and none. The bytes fb ff reach the last
// two letters of the alphabet: their bits split into 62, 63 and 60, which are "+", "/" and "8",
// with one "=" to fill the group.
TEST(VisionNormalisers, Base64) {
  struct Case {
    // A std::string, so that a case can hold a zero byte. That case gives its length of 6
    // explicitly, since building it from the bare literal would stop at the zero.
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="},
      {std::string("\x89PNG\0\x01", 6), "iVBORwAB"},
  };
  for (const auto& c : cases) EXPECT_EQ(_b64(c.in), c.want) << c.in;
}

TEST(VisionTexts, TheSystemPromptLineByLine) {
  const std::vector<std::string> lines = {
      "You guide browser automation as the smart tier-2 layer. Playwright (tier-1) already tried and failed at the current step; CUA (tier-3) is the fallback if you can't make sense of the screen. ",
      "",
      "RULES:",
      "1. Coordinates are 0\u20131 ratios of the viewport, NOT pixels \u2014 the center is (0.5, 0.5) and the far-right edge is x\u22481.0. NEVER return a pixel value like 1238; if you're thinking in pixels, divide by the viewport size first.",
      "2. If you can CLEARLY see the target, click its CENTER and report high confidence. If you CANNOT locate it, return action='escalate_to_cua' \u2014 do NOT emit a low-confidence guess at the screen edge. A clean escalation beats a wrong click (and below 0.6 confidence the caller escalates anyway).",
      "3. If you see a captcha (reCAPTCHA, hCaptcha, Cloudflare), return action='escalate_to_cua' immediately. Never attempt to solve.",
      "4. If the workflow goal is already visible on screen (e.g. the share URL is rendered), return action='declare_success' with the URL or key info in `reason`.",
      "5. One action per response. Sequencing across multiple screens is the caller's job.",
      "6. Always populate next_expected_state \u2014 it's how V2 verifies your action worked.",
      "",
      "Use the propose_action tool for your response. Do not write prose.",
  };
  std::string joined;
  // The newline goes before each line but the first, so the prompt must end without one. The space
  // that ends the first line is part of the expected text.
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  EXPECT_EQ(_SYSTEM_PROMPT, joined);
}

TEST(VisionTexts, TheToolDefinition) {
  const Record& tool = _PROPOSE_ACTION_TOOL();
  std::vector<std::string> top;
  // Collecting the keys by iteration checks their order as well as their names; the order expected
  // is not alphabetical, so the record has to keep the order of insertion.
  for (const auto& [k, v] : tool.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"name", "description", "input_schema"}));
  EXPECT_EQ(tool["name"], "propose_action");
  EXPECT_EQ(tool["description"],
            "Propose the next browser action to advance the workflow described in the user "
            "message. Choose ONE action. Coordinates are 0\u20131 ratios of the viewport "
            "width/height. Confidence is your honest assessment from 0 (guessing) to 1 (certain).");
  const Record& schema = tool["input_schema"];
  // The count catches a key added to the schema beyond type, required and properties, which are
  // checked one by one.
  EXPECT_EQ(schema.size(), 3u);
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["required"],
            Record::array({"action", "reason", "confidence", "next_expected_state"}));
  // Every property in its order, with its schema exactly.
  const std::string ratio = R"({"type": "number", "minimum": 0.0, "maximum": 1.0})";
  const std::vector<std::pair<std::string, std::string>> props = {
      {"action",
       R"({"type": "string", "enum": ["click", "type", "scroll", "key", "wait", "escalate_to_cua", "declare_success", "declare_failure"], "description": "click: click at (x_ratio, y_ratio). type: type `text` into the currently focused field. scroll: scroll by `scroll_dy_ratio` viewport heights. key: press `key` \u2014 a single key (Tab, Enter, Escape) OR a modifier chord in Playwright form (e.g. 'Control+a' to select-all, 'Control+c' to copy, 'Control+v' to paste). To copy a document's text: focus it, key 'Control+a', then key 'Control+c' as two consecutive steps. wait: wait `duration_ms` milliseconds. escalate_to_cua: page is unreadable / captcha / unknown \u2014 let the CUA fallback take over. declare_success: workflow goal is met (read it from the screen). declare_failure: workflow definitely failed; no further action would help."})"},
      {"x_ratio", ratio},
      {"y_ratio", ratio},
      {"text", R"({"type": "string"})"},
      {"key", R"({"type": "string"})"},
      {"scroll_dy_ratio", R"({"type": "number"})"},
      {"duration_ms", R"({"type": "integer", "minimum": 0})"},
      {"reason",
       R"({"type": "string", "description": "WHY this action \u2014 a short sentence. Used for logs and becomes the next call's last_action breadcrumb."})"},
      {"confidence", ratio},
      {"next_expected_state",
       R"({"type": "string", "description": "What the screen should look like AFTER your action. V2 post-action gates use this to verify the action landed."})"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [k, v] : schema["properties"].items()) got.emplace_back(k, core::dumps(v));
  // Comparing lists of pairs makes the order of the properties count, and comparing text makes key
  // order, spacing and number form count too: a minimum of 0.0 is not the same as 0.
  EXPECT_EQ(got, props);
}

}  // namespace
}  // namespace zv::vision

namespace zv::vision {
namespace {

TEST(VisionLog, WithoutASinkOnlyWarningsAndErrorsReachStandardError) {
  // The sink is shared by the whole process, so one left by an earlier test is removed before the
  // fallback is checked.
  set_log_sink(nullptr);
  testing::internal::CaptureStderr();
  log(Level::Debug, "debug line");
  log(Level::Info, "info line");
  log(Level::Warning, "vision: timeout after 20000ms (model=m, workflow=w)");
  log(Level::Error, "vision: unexpected error");
  // On standard error the messages stand without a level name, each ended by a newline, and the
  // debug and info lines are dropped.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vision: timeout after 20000ms (model=m, workflow=w)\nvision: unexpected error\n");
  test::LogLines sink;
  // Google Test allows one capture of standard error at a time, so this one can start only after
  // the first has been read.
  testing::internal::CaptureStderr();
  log(Level::Debug, "debug line");
  log(Level::Warning, "warned");
  // With a sink in place even a warning must stay off standard error. The sink also receives the
  // debug line that the fallback drops, and its lines begin with the level's name.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"DEBUG debug line", "WARNING warned"}));
}

}  // namespace
}  // namespace zv::vision
