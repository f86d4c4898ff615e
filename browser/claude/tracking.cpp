// The Claude artifact tracking scrape: the first artifact's steps, sections and sources,
// read from the page, with one computer-use mission as the fallback.
#include <chrono>
#include <set>

#include "browser/cua/agent_loop.hpp"
#include "browser/claude/artifact.hpp"
#include "browser/claude/artifact_scripts.hpp"
#include "browser/cua/hotspot.hpp"
#include "browser/page_script.hpp"
#include "browser/progress.hpp"
#include "core/console.hpp"
#include "core/log_text.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "outside/models.hpp"
#include "outside/prompts.hpp"

namespace zv::browser::claude {

using namespace std::chrono_literals;

namespace {

// The panel state is read once, after this pause; a panel that mounts later is only logged as not
// mounted, because the content read follows either way.
constexpr auto kAfterCardClick = 1500ms;
constexpr auto kAfterMenuEscape = 300ms;
// The URL cap is applied before anything is counted, so the reported source number stays within
// 50; the step cap is applied only after the progress line has been chosen.
constexpr size_t kMaxUrls = 50, kMaxSteps = 15, kMaxSections = 15, kMaxToolUses = 5;

const char* const kScrapeMission =
    "Open the first artifact in the conversation (skip this if the right-side panel is already "
    "open) and read its content. Report URLs, steps, sections, and sources found. LEAVE the "
    "artifact panel OPEN when you finish — do NOT close it; the polling loop re-reads the open "
    "panel each cycle.";

// These empty lists stand in when the walker gives nothing, so tracking_record falls through to
// its patterns over the content text.
Record empty_walker() {
  return Record{{"steps", Record::array()},
                {"sections", Record::array()},
                {"source_urls", Record::array()}};
}

// A list of texts under `key`, empty when missing or not a list.
std::vector<std::string> texts_at(const Record& r, const char* key) {
  std::vector<std::string> out;
  if (!r.is_object()) return out;
  auto it = r.find(key);
  if (it == r.end() || !it->is_array()) return out;
  // Entries that are not strings are dropped without a word, so the result can be shorter than the
  // list.
  for (auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Returns group 1 of each match, so a pattern passed here needs a capture group; url_re has none
// and is read through its whole match instead.
std::vector<std::string> captured_groups(const core::Regex& re, const std::string& text) {
  std::vector<std::string> out;
  for (auto& m : re.find_all(text)) out.push_back(m.str(1));
  return out;
}

// The network location of a URL as a URL parser gives it: what stands between "//" and the
// path, query or fragment. No value for an address that does not parse (an unclosed bracket).
std::optional<std::string> netloc(std::string_view url) {
  auto scheme_end = url.find("://");
  // An address without "://" gives an empty text rather than no value, so all such addresses
  // together count as one location.
  if (scheme_end == std::string_view::npos) return std::string();
  auto rest = url.substr(scheme_end + 3);
  auto end = rest.find_first_of("/?#");
  auto loc = rest.substr(0, end);
  bool open = loc.find('[') != std::string_view::npos;
  bool close = loc.find(']') != std::string_view::npos;
  if (open != close) return std::nullopt;
  return std::string(loc);
}

// The client and browser are taken by value so that they live in the coroutine's frame while the
// agent loop is awaited.
asio::awaitable<Record> scrape_cua_leg(core::llm::AnthropicClient client, BrowserPtr browser,
                                       bool verbose) {
  AgentLoopOptions options;
  options.model = outside::models::CUA_MODEL;
  options.max_iterations = 6;
  options.verbose = verbose;
  co_return co_await agent_loop(client, std::move(browser),
                                std::string(outside::prompts::PROMPT_SCRAPE_CLAUDE_ARTIFACT_TRACKING),
                                kScrapeMission, std::move(options));
}

// The record built from the content text and the walker's result.
Record tracking_record(const std::string& content, const Record& walker, const Record& click_box,
                       long long artifact_count, const std::string& layer) {
  static const core::Regex url_re(R"(https?://[^\s)>\]"]+)");
  // Takes the text after a list marker: "1. Search the archives" gives "Search the archives", 19
  // characters. "2) Done" gives nothing, since fewer than 10 characters follow the marker, and
  // longer text is cut at 200.
  static const core::Regex step_re(R"((?:^|\n)\s*(?:\d+[\.\)]\s*|[-•]\s+)(.{10,200}))");
  static const core::Regex heading_re(R"((?:^|\n)#{1,3}\s+(.{3,80}))");
  static const core::Regex caps_re(R"((?:^|\n)([A-Z][A-Z\s&]{5,60})(?:\n|$))");

  std::vector<std::string> urls = texts_at(walker, "source_urls");
  // The text is searched only when the walker found no addresses. The set drops repeats while the
  // vector keeps the order of first appearance; the walker's own list is taken as it came.
  if (urls.empty()) {
    std::set<std::string> seen;
    for (auto& m : url_re.find_all(content)) {
      std::string u = m.str();
      if (seen.insert(u).second) urls.push_back(u);
    }
  }
  if (urls.size() > kMaxUrls) urls.resize(kMaxUrls);

  std::vector<std::string> steps = texts_at(walker, "steps");
  if (steps.empty()) steps = captured_groups(step_re, content);

  std::vector<std::string> sections = texts_at(walker, "sections");
  if (sections.empty()) sections = captured_groups(heading_re, content);
  // Lines in capitals are tried last, only when neither the walker nor a # heading gave a section.
  if (sections.empty()) sections = captured_groups(caps_re, content);

  std::set<std::string> locations;
  for (auto& u : urls)
    if (auto loc = netloc(u)) locations.insert(*loc);

  // The newest step must be read before the list is cut: with 20 steps, progress shows the 20th
  // while steps keeps the first 15.
  std::string progress = steps.empty() ? "Tracking " + std::to_string(urls.size()) +
                                             " sources from artifact"
                                       : steps.back();
  if (steps.size() > kMaxSteps) steps.resize(kMaxSteps);
  if (sections.size() > kMaxSections) sections.resize(kMaxSections);
  Record tool_uses = Record::array();
  for (size_t i = 0; i < sections.size() && i < kMaxToolUses; ++i)
    tool_uses.push_back("Analyzing: " + core::cut_chars(sections[i], 80));

  std::string root;
  // The walker's answer comes from the page and may have another shape, so each type is checked
  // before the key is read; otherwise root stays empty.
  if (walker.is_object() && walker.contains("root") && walker["root"].is_string())
    root = walker["root"].get<std::string>();

  Record r = Record::object();
  // Status and phase are fixed: this record reports work in progress and never a finish, whatever
  // the content says.
  r["status"] = "generating";
  r["phase"] = "researching";
  r["progress"] = progress;
  r["sources"] = std::max(urls.size(), locations.size());
  r["source_urls"] = urls;
  r["sections"] = sections;
  r["steps"] = steps;
  r["tool_uses"] = tool_uses;
  r["partial_text_len"] = core::char_count(content);
  r["click_box"] = click_box;
  r["artifact_tracking"] = true;
  r["artifact_count"] = artifact_count;
  r["layer"] = layer;
  r["walker_root"] = root;
  return r;
}

std::string field_text(const Record& state, const char* key) {
  return core::plain_form(state.is_object() && state.contains(key) ? state[key] : Record());
}

}  // namespace

// Tries the page first and a vision mission second. cua_client is first read after several
// suspensions, so the caller must keep it alive until it is copied below; a null client or browser
// turns the mission off.
asio::awaitable<std::optional<Record>> scrape_claude_artifact_tracking(
    cdp::PagePtr page, BrowserPtr browser, const core::llm::AnthropicClient* cua_client,
    bool verbose, bool keep_open, bool already_open) {
  const long long artifact_count = co_await _count_claude_artifacts(page);
  // Without an artifact nothing is clicked and no mission starts.
  if (artifact_count == 0) co_return std::nullopt;

  std::string content;
  Record walker = empty_walker();
  Record click_box;  // no value
  std::string layer = "dom";

  try {
    if (!already_open) {
      Record clicked = co_await _click_claude_artifact(page, 0);
      if (!core::truthy(clicked)) {
        core::log(
            "[Claude] artifact card click found no target (count saw cards, click's filtered set "
            "was empty)",
            "DEBUG");
      } else {
        // A truthy answer that is not an object still counts as a click, but leaves click_box
        // without a value.
        if (clicked.is_object()) click_box = clicked;
        co_await core::wait_clock().sleep(kAfterCardClick);
        Record state = co_await _claude_artifact_panel_state(page);
        // The menu is tested before the panel because both flags may be set, and Escape is sent
        // even then.
        if (flag(state, "menu_open")) {
          core::log("[Claude] artifact click opened a context menu — Escape dispatched (panel_open=" +
                        field_text(state, "open") + ")",
                    "WARN");
          // The snapshot comes before Escape so that it can still record the open menu.
          co_await _log_claude_artifact_snapshot(page, "click-opened-menu");
          try {
            // A failed key press is caught here; in the outer handler it would skip the content
            // read.
            co_await page->keyboard().press("Escape");
            co_await core::wait_clock().sleep(kAfterMenuEscape);
          } catch (...) {
            (void)ordinary_failure_text();
          }
        } else if (flag(state, "open")) {
          core::log("[Claude] artifact panel open after click (width=" + field_text(state, "width") +
                        ", text_len=" + field_text(state, "text_len") + ")",
                    "DEBUG");
        } else {
          core::log("[Claude] artifact click did not mount the side panel (text_len=" +
                        field_text(state, "text_len") + ")",
                    "DEBUG");
        }
      }
    }
    content = co_await _read_claude_artifact_panel(page);
    // The walker has its own handler so that its failure keeps the content already read and still
    // reaches the close below.
    try {
      walker = co_await eval_script(page, _CLAUDE_ARTIFACT_WALKER_JS);
    } catch (...) {
      core::log("[Claude] artifact DOM walker skipped: " + ordinary_failure_text(), "DEBUG");
      walker = empty_walker();
    }
    if (!keep_open) co_await _close_claude_artifact_panel(page);
  } catch (...) {
    core::log("[Claude] Artifact DOM tracking failed: " + ordinary_failure_text(), "WARN");
  }

  // Steps or sections from the walker do not hold the mission back; only content or source
  // addresses do.
  if (content.empty() && texts_at(walker, "source_urls").empty() && browser && cua_client) {
    // The leg's inputs are copied into a plain lambda: the dispatcher may call it later.
    auto _scrape_cua = [client = *cua_client, browser, verbose]() {
      return scrape_cua_leg(client, browser, verbose);
    };
    HotspotStep step;
    step.hotspot_id = "scrape-artifact";
    step.phase = 2;
    step.platform = "claude";
    step.current_step = "scrape_artifact_1_tracking";
    step.context_hint =
        "DOM walker yielded nothing — open the FIRST artifact (research/sources tracking) unless "
        "the panel is already open, read URLs/steps/sections, and LEAVE the panel OPEN for the "
        "next poll";
    step.expected_outcome = "a text report of the tracking artifact's URLs, steps and sections";
    step.cua_coro_factory = _scrape_cua;
    step.mission_prompt = std::string(outside::prompts::PROMPT_SCRAPE_CLAUDE_ARTIFACT_TRACKING);
    try {
      Record result = co_await _shadow_observed_cua(page, std::move(step));
      const std::string text = result.is_object() ? core::text_at(result, "text") : std::string();
      if (result.is_object() && core::text_at(result, "status") == "error") {
        // A mission that ended in error read nothing: its text is the error, not the page.
        core::log("[Claude] Artifact CUA tracking failed: " + text, "WARN");
      } else {
        // Only the content is replaced. Lists the walker left empty are then drawn from the
        // mission's report by the patterns in tracking_record.
        content = text;
        if (!content.empty()) layer = "cua";
      }
    } catch (...) {
      core::log("[Claude] Artifact CUA tracking failed: " + ordinary_failure_text(), "WARN");
    }
  }

  // One source address is enough for a record even with no content; without one, at least 5
  // characters are needed, so a 4-character text gives no value.
  if (core::char_count(content) < 5 && texts_at(walker, "source_urls").empty())
    co_return std::nullopt;
  co_return tracking_record(content, walker, click_box, artifact_count, layer);
}

}  // namespace zv::browser::claude
