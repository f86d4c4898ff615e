/*
 * Asks Gemini for a short text, turns to Claude when Gemini fails or answers with nothing, and
 * reduces each outcome to a text and a status number. The small readers at the top walk the
 * reply's JSON, give defaults for missing members and throw ReplyShapeError for members of the
 * wrong type; the call catches that and makes it a reason for the switch. The reason is redacted
 * and logged through the caller's error holder, which is the only state that carries over from one
 * call to the next. The alert copy gets the same call once install_text_narrator has run.
 */
#include "phases/narrator/text_call.hpp"

#include <chrono>
#include <exception>
#include <vector>

#include "control/alert_copy.hpp"
#include "core/api_keys.hpp"
#include "core/console.hpp"
#include "core/http.hpp"
#include "core/llm/anthropic.hpp"
#include "core/llm/api_error.hpp"
#include "core/log_text.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"

namespace zv::phases {

namespace {

using namespace std::chrono_literals;
using core::llm::ReplyShapeError;

// Both models: 5 s to connect and 5 s of waiting for reply data.
constexpr auto kConnectLimit = 5s;
constexpr auto kIdleLimit = 5s;

// Returns a reference to a static object, so the readers below can hand out and keep references to
// "nothing there" without one dangling.
const Record& empty_object() {
  static const Record obj = Record::object();
  return obj;
}

// The float test has to precede the general number test, which is true for floats too: 1.5 gives
// "float" and 3 gives "int".
std::string kind_of(const Record& v) {
  if (v.is_string()) return "str";
  if (v.is_array()) return "list";
  if (v.is_boolean()) return "bool";
  if (v.is_number_float()) return "float";
  if (v.is_number()) return "int";
  return "dict";
}

// The member `name` of `obj` when it is present and truthy, else none; reading a member of a
// value that is not an object is the reply's fault (AttributeError).
const Record* member(const Record& obj, const char* name) {
  if (!obj.is_object())
    throw ReplyShapeError("AttributeError",
                          "'" + kind_of(obj) + "' object has no attribute 'get'");
  auto it = obj.find(name);
  // Missing and falsy members both come back as a null pointer, so callers need one test. The
  // pointer leads into `obj`, which must outlive it.
  return (it == obj.end() || !core::truthy(*it)) ? nullptr : &*it;
}

// The first element of a (truthy) list member; anything else that is not a list is a fault.
const Record& first_of(const Record* list, const char* what) {
  if (!list) return empty_object();
  if (!list->is_array())
    throw ReplyShapeError("TypeError", std::string("reply member '") + what + "' is not a list");
  // Index 0 exists because the lists come from member(), which doesn't let an empty one through.
  const Record& first = (*list)[0];
  return core::truthy(first) ? first : empty_object();
}

// A member's value as text (the plain form: integers in decimal, "True" and "False"); "" when
// it is missing or falsy.
std::string text_of(const Record& obj, const char* name) {
  // Unlike member(), this accepts values of other types and turns them into text, so an odd type
  // in an error body doesn't raise.
  auto it = obj.find(name);
  return (it == obj.end() || !core::truthy(*it)) ? std::string() : core::plain_form(*it);
}

// The answer of a 200 reply: the first part of the first candidate, with the defaults of a
// reply that lacks members.
std::string answer_text(const core::llm::GeminiReply& reply) {
  if (!reply.json) throw ReplyShapeError("JSONDecodeError", "the reply body is not JSON");
  const Record& cand = first_of(member(*reply.json, "candidates"), "candidates");
  const Record* content = member(cand, "content");
  // A missing level is replaced by the empty object and the walk goes on, so {"candidates": []}
  // passes through each step and ends as "" instead of an exception. A reply of white space also
  // ends as "" after the strip, and the caller treats both as no text.
  const Record& part = first_of(member(content ? *content : empty_object(), "parts"), "parts");
  const Record* text = member(part, "text");
  if (!text) return {};
  if (!text->is_string())
    throw ReplyShapeError("TypeError", "reply member 'text' is not a string");
  return core::strip(text->get_ref<const std::string&>());
}

Record gemini_body(const std::string& system, const std::string& user_msg, int max_tokens) {
  Record body = Record::object();
  // Record::array is spelled out because a bare brace list can be read as an object or collapse
  // into its single element, and the request needs real arrays here.
  body["contents"] = Record::array(
      {Record{{"role", "user"}, {"parts", Record::array({Record{{"text", user_msg}}})}}});
  body["systemInstruction"] = Record{{"parts", Record::array({Record{{"text", system}}})}};
  Record config = Record::object();
  config["temperature"] = 0.2;
  config["maxOutputTokens"] = max_tokens;
  // Thinking tokens count toward maxOutputTokens, so a budget of 0 leaves the small limit to the
  // sentence itself.
  config["thinkingConfig"] = Record{{"thinkingBudget", 0}};
  body["generationConfig"] = std::move(config);
  return body;
}

}  // namespace

// Builds one log-sized text. Status INVALID_ARGUMENT, reason BAD_FIELD, message "bad value" and a
// violation of field "x" described as "too long" give "INVALID_ARGUMENT/BAD_FIELD: bad value [x:
// too long]".
std::string _gemini_error_detail(const core::llm::GeminiReply& resp) {
  Record err = Record::object();
  if (resp.json && resp.json->is_object()) {
    auto it = resp.json->find("error");
    // A missing or falsy error leaves `err` an empty object, so the message below comes out empty
    // and the raw body is used instead.
    if (it != resp.json->end() && core::truthy(*it)) err = *it;
  }
  // In _call_text_narrator this exception reaches the outer handler of the Gemini attempt, so the
  // log line then names the exception instead of the HTTP status.
  if (!err.is_object())
    throw ReplyShapeError("AttributeError", "'" + kind_of(err) + "' object has no attribute 'get'");

  const std::string message = core::strip(text_of(err, "message"));
  std::string reason;
  std::vector<std::string> fields;
  if (auto details = err.find("details"); details != err.end() && details->is_array()) {
    for (const auto& d : *details) {
      if (!d.is_object()) continue;
      // The first non-empty reason is kept; later details can still add field violations.
      if (reason.empty()) reason = text_of(d, "reason");
      auto violations = d.find("fieldViolations");
      if (violations == d.end() || !violations->is_array()) continue;
      for (const auto& v : *violations) {
        if (!v.is_object()) continue;
        const std::string name = core::strip(text_of(v, "field"));
        const std::string desc = core::strip(text_of(v, "description"));
        // With both parts the entry is "name: description", with one part that part stands alone,
        // and with neither the violation is dropped.
        if (!name.empty() && !desc.empty()) fields.push_back(name + ": " + desc);
        else if (!name.empty() || !desc.empty()) fields.push_back(name.empty() ? desc : name);
      }
    }
  }

  if (!message.empty()) {
    const std::string status = core::strip(text_of(err, "status"));
    std::string tag = status;
    // The slash is added only after a status, so a reason without one stands by itself.
    if (!reason.empty()) tag += (tag.empty() ? "" : "/") + reason;
    std::string head = tag.empty() ? core::cut_chars(message, 160)
                                   : tag + ": " + core::cut_chars(message, 160);
    if (fields.empty()) return head;
    std::string joined;
    for (const auto& f : fields) joined += (joined.empty() ? "" : "; ") + f;
    return head + " [" + core::cut_chars(joined, 200) + "]";
  }
  std::string raw;
  // Rejoining the words with single spaces turns a body of several lines, such as an HTML page,
  // into one log line before the cut to 160.
  for (const auto& piece : core::split_whitespace(resp.body)) raw += (raw.empty() ? "" : " ") + piece;
  raw = core::cut_chars(raw, 160);
  return raw.empty() ? std::string("(no error body)") : raw;
}

std::string _gemini_empty_reason(const Record& payload) {
  std::string finish, block;
  try {
    const Record& root = core::truthy(payload) ? payload : empty_object();
    const Record& cand = first_of(member(root, "candidates"), "candidates");
    if (member(cand, "finishReason")) finish = core::strip(text_of(cand, "finishReason"));
    const Record* feedback = member(root, "promptFeedback");
    const Record& fb = feedback ? *feedback : empty_object();
    if (member(fb, "blockReason")) block = core::strip(text_of(fb, "blockReason"));
  } catch (const std::exception&) {
    // A fault halfway drops what was already read: with a finishReason present but a
    // promptFeedback that is a list, both are cleared and the default text is returned.
    finish.clear();
    block.clear();
  }
  std::string out;
  if (!finish.empty()) out = "finishReason=" + finish;
  if (!block.empty()) out += (out.empty() ? "" : ", ") + std::string("blockReason=") + block;
  return out.empty() ? std::string("no finishReason and no blockReason") : out;
}

std::pair<std::optional<std::string>, int> _call_text_narrator(
    const std::string& system, const std::string& user_msg_in, const std::string& gemini_key,
    bool use_gemini, Record* err_holder, int max_tokens) {
  // The outer try covers the setup, the lambdas and both attempts; its catch-all turns whatever
  // escapes them into (none, 0).
  try {
    // Stripping serves only the test; a message with content is sent with its white space as
    // given.
    const std::string user_msg =
        core::strip(user_msg_in).empty() ? std::string(kDefaultNarrationUserMsg) : user_msg_in;

    // The Anthropic key, resolved once, when the call reaches Claude (or builds a downgrade
    // line, which every path to Claude after Gemini does): the line is masked with both keys.
    std::optional<std::optional<std::string>> anthropic_key;
    // The outer optional says whether the lookup has been made, the inner one whether it found a
    // key. A lookup that throws is stored as "no key", so it isn't repeated within this call.
    auto claude_key = [&]() -> const std::optional<std::string>& {
      if (!anthropic_key) {
        try {
          anthropic_key = core::resolve_api_key();
        } catch (...) {
          anthropic_key = std::optional<std::string>();
        }
      }
      return *anthropic_key;
    };
    auto secrets = [&] {
      std::vector<std::string> s;
      if (!gemini_key.empty()) s.push_back(gemini_key);
      if (const auto& k = claude_key(); k && !k->empty()) s.push_back(*k);
      return s;
    };
    // The flag is never cleared here, so with one holder later Gemini failures stay silent, even
    // after Gemini has answered in between.
    auto note_downgrade = [&](const std::string& msg) {
      if (!err_holder || core::truthy(*err_holder, "gemini_downgrade_logged")) return;
      core::log(msg, "WARN");
      (*err_holder)["gemini_downgrade_logged"] = true;
    };
    // Runs only on an answer, so after a rate limit or a failure `last_vendor` still names the
    // model of the last answered call.
    auto won = [&](const char* vendor) {
      if (err_holder) (*err_holder)["last_vendor"] = vendor;
    };

    if (use_gemini && !gemini_key.empty()) {
      const std::string gemini_model = outside::models::GEMINI_TEXT;
      const std::string haiku_model = outside::models::NARRATOR_HAIKU;
      const std::string lead = "[narrator] Gemini " + gemini_model;
      std::string line;
      try {
        core::llm::GeminiOptions opts = core::llm::GeminiOptions::from_env();
        opts.connect_timeout = kConnectLimit;
        opts.idle_timeout = kIdleLimit;
        const core::llm::GeminiClient client(gemini_key, opts);
        const core::llm::GeminiReply reply =
            client.generate_content(gemini_model, gemini_body(system, user_msg, max_tokens));
        // Leaves before a line is built, so a rate limit neither uses up the holder's one log
        // entry nor causes a call to Claude.
        if (reply.status == 429) return {std::string(), 429};
        if (reply.status != 200) {
          line = lead + " refused the call \u2014 HTTP " + std::to_string(reply.status) + " " +
                 _gemini_error_detail(reply) + " \u2014 narration is running on " + haiku_model +
                 " until this is fixed";
        } else {
          // The inner try separates a 200 body that can't be read from a failed request, which the
          // outer handler words differently. Reading *reply.json below is valid because
          // answer_text throws first when there is no JSON.
          try {
            std::string text = answer_text(reply);
            if (!text.empty()) {
              won("gemini");
              return {std::move(text), 200};
            }
            line = lead + " returned 200 with no text (" + _gemini_empty_reason(*reply.json) +
                   ") \u2014 narration is running on " + haiku_model + " until this is fixed";
          } catch (const std::exception& e) {
            line = lead + " sent a 200 body we could not read (" + core::llm::kind_name(e) +
                   ") \u2014 falling back to " + haiku_model;
          }
        }
      } catch (const std::exception& e) {
        // Redaction comes before the cut to 120: a key sliced by the cut would no longer match as
        // a whole, and its first part would stay in the line.
        line = lead + " error (" + core::llm::kind_name(e) + ": " +
               core::cut_chars(core::redact(e.what(), secrets()), 120) +
               ") \u2014 falling back to " + haiku_model;
      }
      // The whole line is redacted again, because a refusal quotes text from the reply. Building
      // the secrets also looks up the Claude key, which the next step reuses.
      note_downgrade(core::redact(line, secrets()));
    }

    const std::optional<std::string>& key = claude_key();
    if (!key || key->empty()) return {std::nullopt, 0};
    // The optional lets the client be built inside its own try block and still be used after it.
    std::optional<core::llm::AnthropicClient> client;
    try {
      core::llm::AnthropicOptions opts = core::llm::AnthropicOptions::from_env();
      opts.connect_timeout = kConnectLimit;
      opts.idle_timeout = kIdleLimit;
      client.emplace(*key, opts);
    } catch (...) {
      return {std::nullopt, 0};
    }
    core::llm::MessagesRequest req;
    req.model = outside::models::NARRATOR_HAIKU;
    req.max_tokens = max_tokens;
    req.system = system;
    req.messages = Record::array({core::llm::user_message(Record(user_msg))});
    try {
      const core::llm::MessagesResponse resp = client->create_message(req);
      // An empty text still counts as an answer here, since there is no further model to turn to.
      std::string text = core::strip(resp.text());
      won("haiku");
      return {std::move(text), 200};
    } catch (const core::llm::ApiError& e) {
      // Only a 429 status is passed on as a rate limit; other API errors give (none, 0), and
      // exceptions of other types go to the outer catch-all with the same result.
      if (e.kind() == core::llm::ApiErrorKind::Status && e.status() == 429)
        return {std::string(), 429};
      return {std::nullopt, 0};
    }
  } catch (...) {
    return {std::nullopt, 0};
  }
}

void install_text_narrator() {
  // A plain lambda that captures nothing, so the stored function depends on no object's lifetime.
  control::set_text_narrator([](const std::string& system, const std::string& user_msg,
                                const std::string& gemini_key, bool use_gemini,
                                Record* err_holder, int max_tokens) {
    return _call_text_narrator(system, user_msg, gemini_key, use_gemini, err_holder, max_tokens);
  });
}

}  // namespace zv::phases
