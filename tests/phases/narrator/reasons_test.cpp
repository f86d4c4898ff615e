// Why Gemini was not used: the refusal reason from an error body and the reason a 200 reply
// carried no text, as tables of their cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/llm/api_error.hpp"
#include "phases/narrator/text_call.hpp"

namespace zv::phases {
namespace {

core::llm::GeminiReply reply_of(int status, const std::string& body) {
  core::llm::GeminiReply r;
  r.status = status;
  r.body = body;
  r.json = core::parse_record(body);
  return r;
}

std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string error_body(const Record& err) { return Record{{"error", err}}.dump(); }

TEST(GeminiErrorDetail, Cases) {
  const std::string m300(300, 'm');
  Record long_fields = Record::array();
  for (int i = 0; i < 12; ++i)
    long_fields.push_back({{"field", "generation_config.f" + std::to_string(i)}, {"description", "bad"}});
  std::string joined;
  for (int i = 0; i < 12; ++i) joined += (i ? "; " : "") + ("generation_config.f" + std::to_string(i) + ": bad");
  const std::string html = "<html>\n<head><title>502 Bad Gateway</title></head>\n<body>\n" +
                           std::string(200, 'x') + "</body></html>";
  struct Case {
    std::string name, body, want;
  };
  const std::vector<Case> cases = {
      {"message only", error_body({{"message", " M "}}), "M"},
      {"status", error_body({{"message", "M"}, {"status", " S "}}), "S: M"},
      {"status and first detail reason",
       error_body({{"message", "M"}, {"status", "S"},
                   {"details", Record::array({{{"reason", "R"}}, {{"reason", "R2"}}})}}),
       "S/R: M"},
      {"reason without status", error_body({{"message", "M"}, {"details", Record::array({{{"reason", "R"}}})}}),
       "R: M"},
      {"a number as reason", error_body({{"message", "M"}, {"details", Record::array({{{"reason", 7}}})}}),
       "7: M"},
      {"two violations",
       error_body({{"message", "M"}, {"status", "S"},
                   {"details", Record::array({{{"fieldViolations",
                                                Record::array({{{"field", " F "}, {"description", " D "}},
                                                               {{"description", "D2"}},
                                                               {{"field", ""}},
                                                               "not an object"})}}})}}),
       "S: M [F: D; D2]"},
      {"a field alone", error_body({{"message", "M"}, {"details", Record::array({{{"fieldViolations",
                                                        Record::array({{{"field", "F"}}})}}})}}),
       "M [F]"},
      {"strings in details", error_body({{"message", "M"}, {"details", Record::array({"R", "x"})}}), "M"},
      {"details not a list", error_body({{"message", "M"}, {"details", {{"reason", "R"}}}}), "M"},
      {"violations not a list",
       error_body({{"message", "M"}, {"details", Record::array({{{"fieldViolations", "F"}}})}}), "M"},
      {"message cut at 160", error_body({{"message", m300}}), std::string(160, 'm')},
      {"message of code points cut at 160", error_body({{"message", "aaaaaaaaaa" + rep("\u00e9", 200)}}),
       "aaaaaaaaaa" + rep("\u00e9", 150)},
      {"violations cut at 200 and closed",
       error_body({{"message", "M"}, {"details", Record::array({{{"fieldViolations", long_fields}}})}}),
       "M [" + joined.substr(0, 200) + "]"},
      {"empty message: the raw body", R"({"error": {"message": "",  "status": "S",
                  "details": [{"fieldViolations": [{"field": "F"}]}]}})",
       R"({"error": {"message": "", "status": "S", "details": [{"fieldViolations": [{"field": "F"}]}]}})"},
      {"HTML page collapsed and cut", html,
       ("<html> <head><title>502 Bad Gateway</title></head> <body> " + std::string(200, 'x')).substr(0, 160)},
      {"an empty body", "", "(no error body)"},
      {"a blank body", " \n\t ", "(no error body)"},
      {"not an object", "[1, 2]", "[1, 2]"},
      {"an empty error text", R"({"error": ""})", "{\"error\": \"\"}"},
      {"a zero error", R"({"error": 0})", "{\"error\": 0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = reply_of(400, c.body);
    EXPECT_EQ(_gemini_error_detail(r), c.want);
  }
  // A truthy error member that is no object fails, for the caller's " error (" line.
  for (const std::string body : {R"({"error": "quota"})", R"({"error": [1]})", R"({"error": true})"}) {
    SCOPED_TRACE(body);
    EXPECT_THROW(_gemini_error_detail(reply_of(400, body)), core::llm::ReplyShapeError);
  }
}

TEST(GeminiEmptyReason, Cases) {
  struct Case {
    std::string name;
    Record payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"finish reason", Record::parse(R"({"candidates": [{"finishReason": " MAX_TOKENS "}]})"),
       "finishReason=MAX_TOKENS"},
      {"block reason, no candidates", Record::parse(R"({"candidates": [], "promptFeedback": {"blockReason": "SAFETY"}})"),
       "blockReason=SAFETY"},
      {"both", Record::parse(R"({"candidates": [{"finishReason": "STOP"}], "promptFeedback": {"blockReason": "OTHER"}})"),
       "finishReason=STOP, blockReason=OTHER"},
      {"only the first candidate", Record::parse(R"({"candidates": [{}, {"finishReason": "STOP"}]})"),
       "no finishReason and no blockReason"},
      {"neither", Record::parse(R"({"candidates": [{"content": {}}]})"), "no finishReason and no blockReason"},
      {"empty payload", Record::object(), "no finishReason and no blockReason"},
      {"null payload", Record(), "no finishReason and no blockReason"},
      {"promptFeedback a text", Record::parse(R"({"candidates": [{"finishReason": "STOP"}], "promptFeedback": "x"})"),
       "no finishReason and no blockReason"},
      {"promptFeedback an empty text", Record::parse(R"({"candidates": [{"finishReason": "STOP"}], "promptFeedback": ""})"),
       "finishReason=STOP"},
      {"candidates a text", Record::parse(R"({"candidates": "abc"})"), "no finishReason and no blockReason"},
      {"a number as finish reason", Record::parse(R"({"candidates": [{"finishReason": 3}]})"), "finishReason=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_gemini_empty_reason(c.payload), c.want);
  }
}

}  // namespace
}  // namespace zv::phases
