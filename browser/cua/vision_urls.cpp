/*
 * Reads source links off a screenshot with a Gemini model and filters what comes back. The key is
 * resolved first, then the picture is taken, cropped for two agents, and sent with a fixed
 * instruction and a JSON schema. The blocking steps, key lookup and model call, run on pool
 * threads while the coroutine waits. Answers below the confidence floor are dropped whole; the
 * others are filtered entry by entry, because the instruction alone does not bind the model. The
 * key is masked in the error texts that are logged.
 */
#include "browser/cua/vision_urls.hpp"

#include <chrono>
#include <set>

#include "browser/hosts.hpp"
#include "browser/cua/narrate.hpp"
#include "browser/page_script.hpp"
#include "core/api_keys.hpp"
#include "core/base64.hpp"
#include "core/console.hpp"
#include "core/llm/gemini.hpp"
#include "core/loop.hpp"
#include "core/plugin_narrate.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"

namespace zv::browser {

// Serves twice: the instruction lists these hosts for the model and skipped_domain filters by
// them, so a change here reaches both.
const std::array<std::string_view, 7> _VISION_URL_SKIP_DOMAINS = {
    hosts::chatgpt, hosts::chatgpt_company, hosts::chatgpt_sandbox_label, hosts::claude,
    hosts::claude_company, hosts::gemini, hosts::google_signin};

// Built once, on first use, and returned by reference from then on. The skip list is joined with
// ", " from the shared array.
const std::string& _VISION_URL_PROMPT() {
  static const std::string prompt = [] {
    std::string skip;
    for (auto d : _VISION_URL_SKIP_DOMAINS) skip += (skip.empty() ? "" : ", ") + std::string(d);
    return "Extract every source URL visible in this screenshot of an AI research panel "
           "(ChatGPT/Claude/Gemini side panel showing cited sources).\n"
           "RULES:\n"
           "1. Output only http:// or https:// URLs, verbatim.\n"
           "2. Skip platform chrome (the platforms' own pages): " + skip + ".\n"
           "3. If a URL is truncated with '...', skip it entirely. Never invent.\n"
           "4. confidence: 0.7+ if URLs read clearly, 0.4-0.7 partial, <0.4 if no URLs visible "
           "(return empty list).";
  }();
  return prompt;
}

// Requires both fields, yet ask() still checks their types itself and does not rely on the reply
// keeping to the schema.
const Record& _VISION_URL_SCHEMA() {
  static const Record schema = {
      {"type", "OBJECT"},
      {"properties",
       {{"urls", {{"type", "ARRAY"}, {"items", {{"type", "STRING"}}}}},
        {"confidence", {{"type", "NUMBER"}}}}},
      {"required", {"urls", "confidence"}}};
  return schema;
}

namespace {

constexpr auto kTimeout = std::chrono::seconds(10);
constexpr double kCropFraction = 0.45;
constexpr double kMinConfidence = 0.4;
constexpr size_t kMaxUrls = 50, kMaxUrlChars = 500;

// Cropping is optional: without the plugin or its symbol, on a non-zero code or with no output,
// the full picture is returned and the request goes ahead. A crop can therefore fail without
// losing the call.
std::string crop_right(const std::string& png) {
  auto narrate = _narrate_plugin();
  if (!narrate) return png;
  auto crop = reinterpret_cast<zv_narrate_crop_right_fraction_fn>(
      narrate->symbol(ZV_NARRATE_CROP_RIGHT_FRACTION_SYMBOL));
  if (!crop) return png;
  std::string out;
  // A lambda without captures, so it converts to the plain function pointer of the plugin
  // interface; the output string travels through ctx. It appends, so output delivered in several
  // pieces is joined in order.
  zv_bytes_sink sink = [](void* ctx, const unsigned char* data, size_t len) {
    static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(data), len);
  };
  int rc = crop(reinterpret_cast<const unsigned char*>(png.data()), png.size(), kCropFraction,
                sink, &out);
  return rc == 0 && !out.empty() ? out : png;
}

// Replaces each occurrence of the key, as "k=abc" with key "abc" becomes "k=***". The search
// resumes three characters on, behind the inserted stars, so it cannot match its own replacement.
// An empty key must return early: it is found at every position and the loop would never end.
std::string masked(std::string text, const std::string& key) {
  if (key.empty()) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
    text.replace(at, key.size(), "***");
  return text;
}

// The default is also the failure value: confidence 0.0 lies below kMinConfidence, so a failed
// request yields an empty list without a separate flag.
struct Answer {
  Record urls = Record::array();
  double confidence = 0.0;
};

// The request and the reading of its answer, on a pool thread.
Answer ask(const std::string& key, const std::string& model, const Record& body,
           const std::string& agent_key) {
  try {
    core::llm::GeminiClient client(key);
    auto reply = client.generate_content(model, body, kTimeout);
    if (reply.status != 200) {
      core::log("[" + agent_key + "] vision-urls http " + std::to_string(reply.status) + ": " +
                    core::cut_chars(masked(reply.body, key), 140),
                "WARN");
      return {};
    }
    Record doc = Record::parse(reply.body);
    std::string text;
    // The model's JSON is a string inside the reply's JSON, at
    // candidates[0].content.parts[0].text, hence the two parses. An empty list on the way throws
    // and is logged by the handler below.
    const Record& cands = doc.at("candidates");
    if (cands.is_array() && cands.empty()) throw std::runtime_error("no candidates");
    const Record* first = cands.is_array() ? &cands.at(0) : nullptr;
    if (first && first->contains("content") && (*first)["content"].contains("parts")) {
      const Record& parts = (*first)["content"]["parts"];
      if (parts.is_array() && parts.empty()) throw std::runtime_error("no parts");
      if (parts.is_array() && parts.at(0).contains("text") && parts.at(0)["text"].is_string())
        text = parts.at(0)["text"].get<std::string>();
    }
    Record data = Record::parse(text);
    Answer a;
    if (data.contains("urls") && data["urls"].is_array()) a.urls = data["urls"];
    // A missing or null confidence stays 0.0, which discards the URLs as well; a value of another
    // type throws and drops the whole answer.
    if (data.contains("confidence") && !data["confidence"].is_null()) {
      if (!data["confidence"].is_number()) throw std::runtime_error("confidence is not a number");
      a.confidence = data["confidence"].get<double>();
    }
    return a;
  } catch (const std::exception& e) {
    core::log("[" + agent_key + "] vision-urls call/parse error: " + masked(e.what(), key), "WARN");
  }
  return {};
}

// Looks for the host anywhere in the URL, not only in its host part, so a link that carries one of
// these hosts in its path or query is skipped too.
bool skipped_domain(const std::string& url) {
  const std::string lower = core::to_lower_ascii(url);
  for (auto d : _VISION_URL_SKIP_DOMAINS)
    if (lower.find(d) != std::string::npos) return true;
  return false;
}

// Entries are trimmed before the other tests, so copies that differ only in outer white space
// count as duplicates. The comparison is otherwise exact: two spellings that differ in case are
// both kept.
std::vector<std::string> kept_urls(const Record& urls) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : urls) {
    if (!entry.is_string()) continue;
    std::string url = core::strip(entry.get<std::string>());
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) continue;
    if (core::char_count(url) > kMaxUrlChars) continue;
    if (seen.count(url)) continue;
    if (skipped_domain(url)) continue;
    seen.insert(url);
    out.push_back(url);
    // The cap counts kept URLs, not entries read: rejected ones use up none of the 50.
    if (out.size() == kMaxUrls) break;
  }
  return out;
}

}  // namespace

asio::awaitable<std::vector<std::string>> extract_source_urls_via_vision(
    cdp::PagePtr page, std::string agent_key, long long last_dom_count) {
  std::string key;
  try {
    key = co_await core::run_blocking([] { return core::resolve_gemini_api_key(); });
  } catch (...) {
    ordinary_failure_text();
  }
  // Without a key there is nothing to ask, so the call ends before a screenshot is taken.
  if (key.empty()) co_return std::vector<std::string>{};

  std::string png;
  try {
    if (!page) throw cdp::TargetClosedError("no page");
    png = co_await page->screenshot();
  } catch (...) {
    core::log("[" + agent_key + "] vision-urls screenshot failed: " + ordinary_failure_text(),
              "DEBUG");
    co_return std::vector<std::string>{};
  }
  // The source panel is looked for on the right side for these two agents, and the crop removes
  // the chat beside it. If cropping throws, png still holds the full picture.
  if (agent_key == "chatgpt" || agent_key == "gemini") {
    try {
      png = crop_right(png);
    } catch (...) {
      ordinary_failure_text();
    }
  }

  // The count is only a hint to the model. The result may repeat links the scrape already found,
  // so merging is left to the caller.
  const std::string user = "Agent: " + agent_key + ". DOM scrape found " +
                           std::to_string(last_dom_count) +
                           " URLs. Extract every additional source URL visible in the side panel.";
  Record body = {
      {"contents",
       Record::array({{{"role", "user"},
                       {"parts",
                        Record::array({{{"inlineData",
                                         {{"mimeType", "image/png"}, {"data", core::base64_encode(png)}}}},
                                       {{"text", user}}})}}})},
      {"systemInstruction", {{"parts", Record::array({{{"text", _VISION_URL_PROMPT()}}})}}},
      {"generationConfig",
       {{"temperature", 0.0},
        {"maxOutputTokens", 800},
        {"responseMimeType", "application/json"},
        {"responseSchema", _VISION_URL_SCHEMA()}}}};
  const std::string model = outside::models::GEMINI_NARRATE;

  Answer answer;
  try {
    // The job owns its copies of the key, model, body and agent name, so the pool thread uses
    // nothing from this coroutine's frame. The body is moved in and must not be read afterwards.
    auto job = [key, model, body = std::move(body), agent_key] {
      return ask(key, model, body, agent_key);
    };
    answer = co_await core::run_blocking(std::move(job));
  } catch (...) {
    core::log("[" + agent_key + "] vision-urls call failed: " + masked(ordinary_failure_text(), key),
              "WARN");
    co_return std::vector<std::string>{};
  }
  // Exactly 0.4 is enough; 0.39 gives an empty list even when URLs came with it.
  if (answer.confidence < kMinConfidence || answer.urls.empty()) co_return std::vector<std::string>{};
  co_return kept_urls(answer.urls);
}

}  // namespace zv::browser
