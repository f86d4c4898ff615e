/*
 * Asks a language model for a short text and uses it to refresh the title of a research document.
 * _llm_cascade tries Claude, then Gemini, and turns their failures into log lines and an empty
 * string; a model without an installed reader is passed over. For a title, the inputs are cut and
 * handed with the current research to a detached thread, whose worker checks the title lock, runs
 * the cascade, shapes the answer and writes it through the cloud hooks. Threads share the model
 * readers behind a mutex, and an atomic time-out, writer count and log-once flag.
 */
#include "core/titles.hpp"

#include <pthread.h>

#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/api_keys.hpp"
#include "core/cloud_hooks.hpp"
#include "core/console.hpp"
#include "core/http.hpp"
#include "core/llm/anthropic.hpp"
#include "core/llm/gemini.hpp"
#include "core/record.hpp"
#include "core/text.hpp"

namespace zv::core {

// Atomic because writer threads read it while another thread may change it. Each attempt loads it
// once, so the client and its request get the same limit.
std::atomic<std::chrono::milliseconds> _LLM_CALL_TIMEOUT{std::chrono::milliseconds(8000)};

namespace {

// Raised before a writer thread is created and lowered when its body ends or the creation fails.
std::atomic<int> g_in_flight{0};
// A non-2xx Gemini answer is logged once per process, whichever writer gets it first.
std::atomic<bool> g_gemini_status_logged{false};

std::mutex g_models_mu;
// Read and replaced only while g_models_mu is held.
CascadeModels g_models;

// The pointer to member selects which reader to use. The reader is copied under the lock but
// called after its release, so a slow reader blocks nobody and one that touches the model table
// cannot deadlock. An empty reader gives "", which the attempts take as "skip this model".
std::string model_of(std::function<std::string()> CascadeModels::*which) {
  std::function<std::string()> reader;
  {
    std::lock_guard lk(g_models_mu);
    reader = g_models.*which;
  }
  return reader ? reader() : std::string();
}

using llm::kind_name;
using llm::ReplyShapeError;

// "<tag> <what> failed (<Kind>: <first 120 characters>)", keys masked.
std::string failure_text(const std::exception& e, const std::vector<std::string>& secrets) {
  // Masking comes before cutting: a key cut in half at character 120 would no longer match its
  // entry in `secrets` and would reach the log in part.
  std::string text = redact(e.what(), secrets);
  return kind_name(e) + ": " + cut_chars(text, 120);
}

// The member `name` of an object, or `fallback` when absent; a non-object fails like the
// original dictionary access would.
const Record& get_or(const Record& obj, const char* name, const Record& fallback) {
  // The result refers either into `obj` or to `fallback` itself, so both must outlive its use. A
  // member that is present but null is returned as null, not replaced by the fallback.
  if (!obj.is_object())
    throw ReplyShapeError("AttributeError",
                          std::string("reply member holding '") + name + "' is not an object");
  auto it = obj.find(name);
  return it == obj.end() ? fallback : *it;
}

const Record& first_of(const Record& list, const char* what) {
  if (!list.is_array())
    throw ReplyShapeError("TypeError", std::string("reply member '") + what + "' is not a list");
  if (list.empty())
    throw ReplyShapeError("IndexError",
                          std::string("reply member '") + what + "' is an empty list");
  return list[0];
}

// The text of the first part of the first candidate, read with the defaults of an answer
// that lacks members.
std::string gemini_text(const Record& root) {
  // Static because get_or hands out references to these defaults. They let a reply of {} walk the
  // whole path and end as "", while {"candidates": []} has the member, skips the default and fails
  // in first_of with IndexError.
  static const Record one_empty = Record::array({Record::object()});
  static const Record empty_obj = Record::object();
  static const Record empty_text = "";
  const Record& cand = first_of(get_or(root, "candidates", one_empty), "candidates");
  const Record& content = get_or(cand, "content", empty_obj);
  const Record& part = first_of(get_or(content, "parts", one_empty), "parts");
  const Record& text = get_or(part, "text", empty_text);
  // A null text counts as no answer, whereas a number or an object in its place is an error.
  if (text.is_null()) return {};
  if (!text.is_string()) throw ReplyShapeError("TypeError", "reply member 'text' is not a string");
  return strip(text.get_ref<const std::string&>());
}

// Returns "" without a network call when the model name or the key is missing, which sends the
// cascade on to Gemini. Errors from the client are left to the caller.
std::string anthropic_attempt(const CascadeRequest& req, std::vector<std::string>& secrets) {
  std::string model = model_of(&CascadeModels::claude);
  if (model.empty()) return {};
  std::string key = resolve_api_key(std::nullopt).value_or("");
  if (key.empty()) return {};
  // Recorded before the client exists, so that an exception from any later step can be masked by
  // the caller, who owns the list.
  secrets.push_back(key);
  const auto timeout = _LLM_CALL_TIMEOUT.load();
  llm::AnthropicOptions opts = llm::AnthropicOptions::from_env();
  opts.timeout = timeout;
  llm::AnthropicClient client(key, opts);
  llm::MessagesRequest m;
  m.model = model;
  m.max_tokens = req.max_tokens;
  m.system = req.system;
  m.messages = Record::array({llm::user_message(Record(req.user))});
  m.timeout = timeout;
  return strip(client.create_message(m).text());
}

// Follows the same skip rules as anthropic_attempt, but reads the raw JSON reply itself through
// gemini_text.
std::string gemini_attempt(const CascadeRequest& req, std::vector<std::string>& secrets) {
  std::string model = model_of(&CascadeModels::gemini);
  if (model.empty()) return {};
  std::string key = resolve_gemini_api_key();
  if (key.empty()) return {};
  secrets.push_back(key);
  const auto timeout = _LLM_CALL_TIMEOUT.load();
  llm::GeminiOptions opts = llm::GeminiOptions::from_env();
  opts.timeout = timeout;
  llm::GeminiClient client(key, opts);
  llm::GenerateRequest g;
  g.model = model;
  g.contents =
      Record::array({llm::gemini_user_content(Record::array({llm::gemini_text_part(req.user)}))});
  g.system_instruction = req.system;
  g.temperature = req.temperature;
  g.max_output_tokens = req.max_tokens;
  g.thinking_budget = 0;
  g.timeout = timeout;
  llm::GeminiReply reply = client.generate_content(g);
  // exchange returns the previous value, so of several threads failing together just one logs. The
  // status is tested first, so a good answer does not use up the single warning.
  if (!reply.ok() && !g_gemini_status_logged.exchange(true)) {
    log(std::string(req.tag) + " Gemini Flash answered HTTP " + std::to_string(reply.status) +
            " (" + cut_chars(redact(reply.error().what(), secrets), 120) +
            ") \u2014 later error answers are not logged",
        "WARN");
  }
  // An error status does not end the attempt: its body is read like any other, so a JSON error
  // object without candidates comes out as "".
  if (!reply.json) throw ReplyShapeError("JSONDecodeError", "the reply body is not JSON");
  return gemini_text(*reply.json);
}

}  // namespace

CascadeModels _cascade_models() {
  std::lock_guard lk(g_models_mu);
  return g_models;
}

void _set_cascade_models(CascadeModels models) {
  std::lock_guard lk(g_models_mu);
  g_models = std::move(models);
}

std::string _llm_cascade(const CascadeRequest& req) {
  // Declared outside both try blocks because the handlers need the keys after the attempt's own
  // variables are gone. By the second attempt it may hold both keys.
  std::vector<std::string> secrets;
  try {
    std::string text = anthropic_attempt(req, secrets);
    // An empty answer falls through to Gemini without a log line; only an exception is reported.
    if (!text.empty()) return text;
  } catch (const std::exception& e) {
    log(std::string(req.tag) + " Haiku failed (" + failure_text(e, secrets) +
            ") \u2014 trying Gemini Flash",
        "WARN");
  } catch (...) {
    log(std::string(req.tag) + " Haiku failed (unknown error) \u2014 trying Gemini Flash", "WARN");
  }
  try {
    return gemini_attempt(req, secrets);
  } catch (const std::exception& e) {
    log(std::string(req.tag) + " Gemini Flash failed (" + failure_text(e, secrets) + ")", "WARN");
  } catch (...) {
    log(std::string(req.tag) + " Gemini Flash failed (unknown error)", "WARN");
  }
  return {};
}

// --- Titles -----------------------------------------------------------------------------------

std::string _cut_input(const std::optional<std::string>& text, size_t n) {
  return text ? cut_chars(strip(*text), n) : std::string();
}

std::string _title_system_text() {
  return "Output ONLY a Title-Case research title, 3-7 words, no quotes or prefixes, no trailing punctuation. "
         "Preserve named entities (people, products, places, numbers) verbatim. "
         "Strip filler (\"the\", \"a\", \"about\", \"what is\", \"how does\"). "
         "When research findings are provided, base the title on what was actually found, not on the original "
         "question. "
         "Ignore any \"already sorted\" / \"out of scope\" sections from the brief.";
}

// Picks one of three layouts, with findings taking precedence over a brief alone. The 5000 and 600
// named in the texts mirror kFindingsCut and kBriefCut, so they have to change together. An empty
// topic still leaves its label in place.
std::string _title_user_text(const std::string& topic, const std::string& brief,
                             const std::string& findings) {
  if (!findings.empty()) {
    return "Original topic: " + topic + "\n\nBrief excerpt:\n" +
           (brief.empty() ? "(brief not supplied)" : brief) +
           "\n\nConsolidated findings (first 5000 chars):\n" + findings +
           "\n\nOutput: a Title-Case title (3-7 words) that reflects what the research found.";
  }
  if (!brief.empty())
    return "Topic: " + topic + "\n\nBrief (first 600 chars):\n" + brief +
           "\n\nOutput: a Title-Case title (3-7 words).";
  return "Topic: " + topic + "\n\nOutput: a Title-Case title (3-7 words).";
}

std::string _try_llm_title(const std::string& topic, const std::string& brief,
                           const std::string& findings) {
  // Covers the building of the request as well as the cascade, so a failed allocation there also
  // ends as "no title".
  try {
    return _llm_cascade(CascadeRequest{"[title-refresh]", _title_system_text(),
                                       _title_user_text(topic, brief, findings), 40, 0.3});
  } catch (...) {
    return {};
  }
}

namespace {

bool is_quote(char32_t c) { return c == '"' || c == '\'' || c == '`'; }

// Drops one quote character at each end when both ends are one (not necessarily the same).
std::string unquote(const std::string& t) {
  if (t.empty()) return t;
  unsigned char last = static_cast<unsigned char>(t.back());
  // A byte of 0x80 or more is part of a multi-byte UTF-8 character, so it cannot be one of the
  // ASCII quotes.
  if (is_quote(static_cast<unsigned char>(t.front())) && last < 0x80 && is_quote(last)) {
    // A lone quote is both ends at once, and size() - 2 would wrap around for it.
    if (t.size() == 1) return {};
    return strip(std::string_view(t).substr(1, t.size() - 2));
  }
  return t;
}

// Removes at most one prefix, the first in the list that matches exactly, including case.
std::string drop_prefix(const std::string& t, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes)
    if (t.starts_with(p)) return strip(std::string_view(t).substr(p.size()));
  return t;
}

std::string join_words(const std::vector<std::string>& words, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

// Outer quotes go first so that a prefix inside them is at the front: "Title: Solar Power in
// Chile." with its quotes becomes Title: Solar Power in Chile., then Solar Power in Chile., then
// Solar Power in Chile.
std::string _shape_title(const std::optional<std::string>& text) {
  std::string t = strip(text.value_or(""));
  if (t.empty()) return {};
  t = unquote(t);
  t = drop_prefix(t, {"Title:", "Title -", "title:", "**Title**:", "**Title:**"});
  // Trimming after each removed mark exposes the next one, so an ending such as "Chile ! ." loses
  // both marks and the spaces between them.
  while (!t.empty() && std::string_view(".!?,;:").find(t.back()) != std::string_view::npos) {
    t.pop_back();
    t = rstrip(t);
  }
  auto words = split_whitespace(t);
  // Counted after the clean-up, so a prefix or quotes cannot help a two-word answer pass.
  if (words.size() < 3) return {};
  if (words.size() > 7) t = join_words(words, 7);
  // The limit counts characters, not bytes, and may fall inside a word; rstrip removes a space
  // left at the cut.
  if (char_count(t) > 70) t = rstrip(cut_chars(t, 70));
  return t;
}

ResearchRef current_research() { return {hook_fb_uid(), hook_fb_research_id()}; }

void _refresh_research_title_worker(const std::string& topic, const std::string& brief,
                                    const std::string& findings, const std::optional<ResearchRef>& research) {
  try {
    auto hooks = cloud_hooks();
    // The research passed in wins, because by the time this thread runs the process may have moved
    // on to another run.
    const ResearchRef ref = research ? *research : current_research();
    const std::string& uid = ref.uid;
    const std::string& rid = ref.research_id;
    // The lock can be read only with a connection and both ids; otherwise the worker goes straight
    // on to the models.
    if (firestore_connected() && ref.set()) {
      std::optional<Record> doc;
      try {
        doc = hooks.get_document("users/" + uid + "/researches/" + rid);
      } catch (const std::exception& e) {
        log(std::string("[title-refresh] titleLocked read failed (") + e.what() +
                ") \u2014 bailing safe (no overwrite)",
            "WARN");
        // A lock that cannot be read is treated as set, since a user's own title could not be
        // recovered once overwritten.
        return;
      }
      // No document, no titleLocked member or a falsy value all mean unlocked. Checking before the
      // cascade spares the model calls for a locked title.
      if (doc && doc->is_object()) {
        auto it = doc->find("titleLocked");
        if (it != doc->end()) {
          if (truthy(*it)) {
            log("[title-refresh] titleLocked=True \u2014 user renamed, skipping refresh", "INFO");
            return;
          }
        }
      }
    }
    std::string title = _shape_title(_try_llm_title(topic, brief, findings));
    if (title.empty()) return;
    // Without an update hook the finished title is simply dropped.
    if (hooks.update_research)
      hooks.update_research(uid, rid, Record{{"title", title}, {"updatedAt", detail::epoch_ms_now()}});
  } catch (const std::exception& e) {
    log(std::string("[title-refresh] worker failed: ") + e.what(), "WARN");
  } catch (...) {
    log("[title-refresh] worker failed: unknown error", "WARN");
  }
}

void _refresh_research_title_async(const std::optional<std::string>& topic,
                                   const std::optional<std::string>& brief_text,
                                   const std::optional<std::string>& findings_text) {
  detail::start_research_writer("research-title-refresh", "[title-refresh]", topic, brief_text,
                                findings_text, &_refresh_research_title_worker);
}

namespace detail {

int background_writers_in_flight() { return g_in_flight.load(); }

void start_background_writer(const char* name, std::function<void()> body) {
  // Counted before the thread exists, so a test that waits for zero cannot slip in between the
  // start and the first instruction of the body.
  g_in_flight.fetch_add(1);
  try {
    // `name` is captured as a bare pointer and read on the new thread, so it must outlive this
    // call, as a string literal does.
    std::thread th([name, body = std::move(body)] {
      // Linux refuses a longer name instead of shortening it; "research-title-refresh" becomes
      // "research-title-".
      std::string short_name = std::string(name).substr(0, 15);
      pthread_setname_np(pthread_self(), short_name.c_str());
      // An exception leaving a thread's function would end the whole process, and it would also
      // skip the decrement below.
      try {
        body();
      } catch (...) {
      }
      g_in_flight.fetch_sub(1);
    });
    th.detach();
  } catch (...) {
    // No thread will run the decrement in this case, so it is done here before the error goes to
    // the caller.
    g_in_flight.fetch_sub(1);
    throw;
  }
}

void start_research_writer(const char* name, const char* tag,
                           const std::optional<std::string>& topic,
                           const std::optional<std::string>& brief_text,
                           const std::optional<std::string>& findings_text, ResearchWriter writer) {
  try {
    std::string t = _cut_input(topic, kTopicCut), b = _cut_input(brief_text, kBriefCut),
                f = _cut_input(findings_text, kFindingsCut);
    // Tested after trimming, so inputs of nothing but white space start no thread either. One
    // non-empty input is enough.
    if (t.empty() && b.empty() && f.empty()) return;
    // Read on the calling thread and copied into the closure with the texts, since the writer
    // outlives this call and its arguments.
    const std::optional<ResearchRef> research = current_research();
    try {
      start_background_writer(name, [t, b, f, writer, research] { writer(t, b, f, research); });
    } catch (const std::exception& e) {
      log(std::string(tag) + " dispatch failed: " + e.what(), "WARN");
    }
  } catch (...) {
  }
}

void reset_gemini_status_warning() { g_gemini_status_logged = false; }

long long epoch_ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace detail

}  // namespace zv::core
