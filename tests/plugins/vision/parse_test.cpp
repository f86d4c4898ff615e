// The model's answer read into an ActionResult: which block is used, how each field is read,
// and what fails the parse.
#include <gtest/gtest.h>

#include <limits>

#include "harness.hpp"

namespace zv::vision {
namespace {

// The name is a parameter so that a case can build another tool's call, which the parser must pass
// over. The input goes in as given, so null or an array can stand where the parser expects a
// mapping.
Record tool_call(Record input, const std::string& name = "propose_action") {
  return Record{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", name}, {"input", std::move(input)}};
}
Record text_block(const std::string& t) { return Record{{"type", "text"}, {"text", t}}; }
// A null usage leaves the key out of the response instead of storing null, which is how the "no
// usage" case gets an answer that carries no token counts. Null content, by contrast, is stored as
// null, and that is a different case from a response with no content key.
Record response(Record content, Record usage = Record{{"input_tokens", 900}, {"output_tokens", 40}}) {
  Record r{{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", std::move(content)}};
  if (!usage.is_null()) r["usage"] = std::move(usage);
  return r;
}
Record call_with(Record input) { return response(Record::array({tool_call(std::move(input))})); }

// The first two numbers are the width and height that pixel answers are divided by: 1238 / 1280 =
// 0.9671875 for x and 400 / 800 = 0.5 for y.
const ImgMeta kMeta{1280, 800, 1.0, 0.0};

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.load();
    client = test::client_with_key();
  }
  // The result's fields as a record, keeping only those `want` names.
  Record fields(const Record& resp, std::optional<ImgMeta> meta, const Record& want) {
    // The model name and the latency are handed in by the caller, not read from the response, so
    // "claude-x" and 12.5 must come back as model_used and latency_ms even when the answer holds
    // no usable call.
    Record got = client->_parse_response(resp, "claude-x", 12.5, meta).to_record();
    Record out = Record::object();
    // Walking `want` gives both records the same key order, which the comparison of dumped text
    // relies on. An absent field turns into "(missing)", so it cannot pass for one that is present
    // and null.
    for (const auto& [k, v] : want.items()) out[k] = got.contains(k) ? got[k] : Record("(missing)");
    return out;
  }
  // Declared before the client, so it is destroyed after the fixture has let go of its client.
  test::TestHost host;
  std::shared_ptr<VisionClient> client;
};

TEST_F(ParseTest, Fields) {
  // Both ratios lie within 0 to 1 and the confidence is above the 0.6 threshold, so the values
  // must come through unchanged and low_confidence must be false. Cases that vary only the blocks
  // around the call reuse this input.
  const Record click = {{"action", "click"},   {"reason", "the Share button"},
                        {"confidence", 0.9},   {"next_expected_state", "a share dialog"},
                        {"x_ratio", 0.5},      {"y_ratio", 0.25}};
  // Expected where the field must be in the result with a null value; leaving it out would fail
  // the case.
  const Record none = nullptr;
  struct Case {
    const char* name;
    Record resp;
    std::optional<ImgMeta> meta;
    Record want;
  } cases[] = {
      {"a text block, then the call", response(Record::array({text_block("Looking."), tool_call(click)})),
       kMeta,
       {{"action", "click"}, {"reason", "the Share button"}, {"confidence", 0.9},
        {"next_expected_state", "a share dialog"}, {"x_ratio", 0.5}, {"y_ratio", 0.25},
        {"low_confidence", false}, {"model_used", "claude-x"}, {"latency_ms", 12.5},
        {"input_tokens", 900}, {"output_tokens", 40}}},
      {"two calls: the first", response(Record::array({tool_call(click), tool_call({{"action", "wait"}})})),
       kMeta, {{"action", "click"}}},
      {"another tool's call is passed over",
       response(Record::array({tool_call({{"action", "wait"}}, "other"), tool_call(click)})), kMeta,
       {{"action", "click"}}},
      {"prose only", response(Record::array({text_block("I think you should click.")})), kMeta,
       {{"action", "declare_failure"}, {"reason", "model did not return propose_action tool call"},
        {"confidence", 0.0}, {"low_confidence", false}, {"model_used", "claude-x"},
        {"latency_ms", 12.5}, {"input_tokens", 900}, {"output_tokens", 40}}},
      {"null content", response(nullptr), kMeta,
       {{"action", "declare_failure"}, {"reason", "model did not return propose_action tool call"}}},
      {"no usage", response(Record::array({text_block("prose")}), nullptr), kMeta,
       {{"input_tokens", 0}, {"output_tokens", 0}}},
      {"usage without output", response(Record::array({tool_call(click)}), Record{{"input_tokens", 7}}), kMeta,
       {{"input_tokens", 7}, {"output_tokens", 0}}},
      {"an empty input", call_with(Record::object()), kMeta,
       {{"action", "declare_failure"}, {"reason", ""}, {"confidence", 0.0},
        {"next_expected_state", ""}, {"low_confidence", true}, {"x_ratio", none},
        {"y_ratio", none}, {"text", none}, {"key", none}, {"scroll_dy_ratio", none},
        {"duration_ms", none}}},
      {"a null input", call_with(nullptr), kMeta, {{"action", "declare_failure"}, {"low_confidence", true}}},
      {"confidence at the threshold", call_with({{"action", "click"}, {"confidence", 0.6}}), kMeta,
       {{"confidence", 0.6}, {"low_confidence", false}}},
      {"confidence below it", call_with({{"action", "click"}, {"confidence", 0.59}}), kMeta,
       {{"confidence", 0.59}, {"low_confidence", true}}},
      {"confidence above 1 kept", call_with({{"confidence", 1.7}}), kMeta,
       {{"confidence", 1.7}, {"low_confidence", false}}},
      {"confidence as text", call_with({{"confidence", "0.75"}}), kMeta, {{"confidence", 0.75}}},
      {"verbs kept as given", call_with({{"action", "CLICK"}}), kMeta, {{"action", "CLICK"}}},
      {"pixels divided back", call_with({{"x_ratio", 1238}, {"y_ratio", 400}}), kMeta,
       {{"x_ratio", 0.9671875}, {"y_ratio", 0.5}}},
      {"pixels without a viewport clamp", call_with({{"x_ratio", 1238}}), std::nullopt,
       {{"x_ratio", 1.0}}},
      {"ratios clamped, not divided", call_with({{"x_ratio", 1.2}, {"y_ratio", -0.2}}), kMeta,
       {{"x_ratio", 1.0}, {"y_ratio", 0.0}}},
      {"an unreadable ratio", call_with({{"x_ratio", "abc"}}), kMeta, {{"x_ratio", none}}},
      {"empty texts are absent", call_with({{"text", ""}, {"key", ""}}), kMeta,
       {{"text", none}, {"key", none}}},
      {"loosely typed values", call_with({{"duration_ms", 1500.9}, {"scroll_dy_ratio", "0.5"}, {"key", "Enter"}}),
       kMeta, {{"duration_ms", 1500}, {"scroll_dy_ratio", 0.5}, {"key", "Enter"}}},
      {"fields beyond the verb stay", call_with({{"action", "declare_success"}, {"x_ratio", 0.1}, {"text", "t"}}),
       kMeta, {{"action", "declare_success"}, {"x_ratio", 0.1}, {"text", "t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing dumped text checks how a value is written as well as its size: a duration of
    // 1500.9 has to come out as 1500, with the fraction cut off and not rounded up to 1501.
    EXPECT_EQ(fields(c.resp, c.meta, c.want).dump(), c.want.dump());
  }
}

// These inputs raise an error where similar ones in the Fields test are absorbed. An unreadable
// ratio becomes null, but an unreadable confidence stops the parse; null content gives
// declare_failure, but a missing content key is a TypeError; a null input counts as empty, but a
// list does not.
TEST_F(ParseTest, WhatFailsTheParse) {
  // A finite duration is cut to a whole number, but infinity has no integer value, so the
  // conversion must report an overflow and not yield a null duration.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Record resp;
    std::string type;
  } cases[] = {
      {"a word as confidence", call_with({{"confidence", "high"}}), "ValueError"},
      {"a null confidence", call_with({{"confidence", nullptr}}), "TypeError"},
      {"a list as confidence", call_with({{"confidence", Record::array({1})}}), "TypeError"},
      {"no content at all", Record{{"id", "msg_1"}}, "TypeError"},
      {"an input that is no mapping", call_with(Record::array({1, 2})), "TypeError"},
      {"an infinite wait", call_with({{"duration_ms", inf}}), "OverflowError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      client->_parse_response(c.resp, "m", 1.0, kMeta);
      // Reached only when nothing was thrown. It records the failure without ending the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "parsed";
    } catch (...) {
      // The error is judged by its type name, not its message. std::current_exception() yields the
      // error only while it is being handled, so this check has to stay inside the catch block.
      EXPECT_EQ(error_type_name(std::current_exception()), c.type);
    }
  }
}

}  // namespace
}  // namespace zv::vision
