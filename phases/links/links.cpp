/*
 * Decides which share links count as real, publishes and stores the accepted ones, and drives the
 * repeated attempts to extract one. validate_link is the gate: both emit_validated_link and
 * extract_with_retry pass a URL through it before they announce "link_extracted". It runs plain
 * text tests on the raw string first, then share_url_form parses it and the platform's own test
 * judges the host and path. extract_with_retry narrates and returns a record but writes nothing to
 * the store, which is the work of emit_validated_link. is_notebooklm_url is looser, as it also
 * takes http and surrounding white space.
 */
#include "phases/links/links.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "cloud/events.hpp"
#include "cloud/research_doc.hpp"
#include "control/cards.hpp"
#include "control/notices.hpp"
#include "core/clipboard.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace zv::phases {

namespace {

using core::host_is_or_under;

// The first view is copied into a string because two string_views cannot be added with "+".
std::string joined(std::string_view host, std::string_view path) {
  return std::string(host) + std::string(path);
}

// What the platform tests look at: the parsed URL and whether its text writes a path (a "/"
// right after the authority).
struct ShareUrl {
  // A view into the caller's URL, so a ShareUrl must not outlive that string.
  std::string_view text;
  core::UrlParts parts;
  bool has_path = false;
};

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr clamps its length, so a text shorter than the prefix compares unequal instead of
  // reading past its end.
  return s.substr(0, prefix.size()) == prefix;
}

// A "." or ".." segment, also percent-encoded: the browser would resolve it away, so the path
// that was tested would not be the one that is opened.
bool has_dot_segment(std::string_view path) {
  size_t start = 0;
  // The "<=" lets the empty segment after a final slash be looked at, and a last segment sets
  // start to size + 1, which ends the loop. For "/a/.." the segments are "", "a" and "..", and the
  // third gives true.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string seg = core::to_lower_ascii(path.substr(start, end - start));
    // One level of encoding is undone: ".%2E" is lower-cased above and becomes "..", while "%252e"
    // holds no "%2e" and stays as it is. Each replacement shortens the text, so the loop ends.
    for (size_t at; (at = seg.find("%2e")) != std::string::npos;) seg.replace(at, 3, ".");
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

// The form every share link must have: "https://", one absolute URL with no white space,
// control character or backslash, no user info, no port but 443, a host without a trailing dot.
std::optional<ShareUrl> share_url_form(std::string_view url) {
  static constexpr std::string_view kScheme = "https://";
  if (!starts_with(url, kScheme)) return std::nullopt;
  // The bytes are read as unsigned because a non-ASCII byte in a signed char would be negative and
  // count as a control character.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  auto parts = core::parse_url(url);
  if (!parts || parts->scheme != "https") return std::nullopt;
  // Text before an "@" can look like the host while the real host follows it, so a URL with user
  // info is refused.
  if (parts->user || parts->password) return std::nullopt;
  if (parts->port && *parts->port != "443") return std::nullopt;
  // "chatgpt.com." is the same host, but no platform hands out a link in that form.
  if (!parts->host.empty() && parts->host.back() == '.') return std::nullopt;
  if (has_dot_segment(parts->path)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  // The first "/", "?" or "#" ends the authority. In "host?x=/a" that is the "?" at index 4, so
  // has_path is false although a slash comes later; a bare host finds nothing and is false too.
  size_t cut = rest.find_first_of("/?#");
  bool has_path = cut != std::string_view::npos && rest[cut] == '/';
  return ShareUrl{url, std::move(*parts), has_path};
}

bool on_host(const ShareUrl& u, std::string_view host) {
  return host_is_or_under(u.parts.host, host);
}

bool chatgpt_link(const ShareUrl& u) {
  return on_host(u, core::_CHATGPT_HOST) && starts_with(u.parts.path, "/share/");
}
bool gemini_link(const ShareUrl& u) {
  return (on_host(u, core::_GEMINI_HOST) && starts_with(u.parts.path, "/share")) ||
         (on_host(u, core::_GOOGLE_SHORT_LINK_HOST) && starts_with(u.parts.path, "/gemini"));
}
// A slash after the host is enough here; what the path says is not looked at.
bool claude_link(const ShareUrl& u) { return on_host(u, core::_CLAUDE_PUBLISH_HOST) && u.has_path; }
// This test alone would also take http, but share_url_form has already insisted on https by the
// time it runs.
bool notebooklm_link(const ShareUrl& u) { return is_notebooklm_url(u.text); }
bool youtube_link(const ShareUrl& u) {
  // The short-link host carries the video in its path. The main host needs exactly "/watch" with
  // "v=" as the first parameter, so "/watch?v=abc" passes and "/watch?t=5&v=abc" does not.
  if (on_host(u, core::_YOUTUBE_SHORT_LINK_HOST)) return u.has_path;
  return on_host(u, core::_YOUTUBE_HOST) && u.parts.path == "/watch" && u.parts.query &&
         starts_with(*u.parts.query, "v=");
}
bool gdocs_link(const ShareUrl& u) {
  return on_host(u, core::_GOOGLE_DOCS_HOST) && starts_with(u.parts.path, "/document/d/");
}

using Validator = bool (*)(const ShareUrl&);

// The platform tests, in the order of `_LINK_VALIDATOR_KEYS`.
constexpr std::array<std::pair<std::string_view, Validator>, 6> kLinkValidators = {{
    {"chatgpt", chatgpt_link},
    {"gemini", gemini_link},
    {"claude", claude_link},
    {"notebooklm", notebooklm_link},
    {"youtube", youtube_link},
    {"gdocs", gdocs_link},
}};

// Expects a key already put through _link_platform_key, since the comparison is exact. Gives
// nullptr for an unknown key, which the caller must test before calling the result.
Validator find_validator(std::string_view key) {
  for (const auto& [k, fn] : kLinkValidators)
    if (k == key) return fn;
  return nullptr;
}

const core::Regex& nlm_notebook_path_re() {
  // Compiled once, on first use. At least one id character must follow the slash, so "/notebook/"
  // alone does not match.
  static const core::Regex re("^/notebook/[^/\\s?#]+");
  return re;
}

// Keeps the user-facing sentences readable when no agent is named: "Reading the agent's share
// link…".
std::string display_name_or_agent(const std::string& agent) {
  return agent.empty() ? std::string("the agent") : control::_agent_display_name(agent);
}

Record phase_of(int phase) { return Record(phase); }

}  // namespace

// A shorter form than to_json writes: platform, error and cua_attempted are left out, so a record
// cannot be rebuilt in full from it.
Record LinkResult::to_dict() const {
  return Record{{"url", url}, {"label", label}, {"verified", verified}};
}

void to_json(nlohmann::ordered_json& j, const LinkResult& r) {
  j = nlohmann::ordered_json{{"url", r.url},         {"label", r.label},
                             {"platform", r.platform}, {"verified", r.verified},
                             {"error", r.error},     {"cua_attempted", r.cua_attempted}};
}

void from_json(const nlohmann::ordered_json& j, LinkResult& r) {
  // Missing keys fall back to the defaults, while a present key of the wrong type makes value()
  // throw. The fields are set by position, so this order must follow the struct.
  r = LinkResult{j.value("url", std::string()),      j.value("label", std::string()),
                 j.value("platform", std::string()), j.value("verified", false),
                 j.value("error", std::string()),    j.value("cua_attempted", false)};
}

const std::array<std::string, 8>& _BAD_URL_PATTERNS() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. An entry that is a host alone refuses any URL that contains that name anywhere, the
  // query included.
  static const std::array<std::string, 8> patterns = {
      std::string(core::_YOUTUBE_STUDIO_HOST),
      joined(core::_CHATGPT_HOST, "/c/"),
      joined(core::_CHATGPT_HOST, "/?model"),
      joined(core::_GEMINI_HOST, "/app"),
      joined(core::_CLAUDE_HOST, "/new"),
      joined(core::_CLAUDE_HOST, "/chat/"),
      std::string(core::_GMAIL_HOST),
      std::string(core::_GOOGLE_ACCOUNTS_HOST),
  };
  return patterns;
}

// The result must equal a table key exactly: "Google Docs" gives "googledocs", not "gdocs", and is
// therefore an unknown platform.
std::string _link_platform_key(std::string_view platform) {
  std::string key = core::to_lower_ascii(platform);
  key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
  return key;
}

namespace {
// True when `url` writes a control character percent-encoded (%00 to %1F, %7F): no share id
// holds one, and decoded it could end a header or a log line.
bool has_encoded_control(std::string_view url) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The search resumes one character on, not three, so a stray "%" cannot hide an escape: in
  // "%%0a" the first "%" has no hex digit after it, and the second gives 0 * 16 + 10 = 10, a
  // control character.
  for (size_t at = url.find('%'); at != std::string_view::npos; at = url.find('%', at + 1)) {
    if (at + 2 >= url.size()) break;  // no two characters left for an escape
    const int hi = hex(url[at + 1]), lo = hex(url[at + 2]);
    if (hi < 0 || lo < 0) continue;
    const int byte = hi * 16 + lo;
    // "%20" is 32 and passes. "%250a" passes too, as its only escape is 0x25 = 37 and the result
    // is not decoded again.
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}
}  // namespace

bool validate_link(std::string_view platform, std::string_view url) {
  // The text tests come first because they need neither a parse nor a known platform. A refusal
  // here is silent; the callers log it with their own label.
  if (!starts_with(url, "https://")) return false;
  if (has_encoded_control(url)) return false;
  for (const auto& bad : _BAD_URL_PATTERNS())
    if (url.find(bad) != std::string_view::npos) return false;
  Validator test = find_validator(_link_platform_key(platform));
  if (test == nullptr) {
    core::log("validate_link: unknown platform '" + std::string(platform) + "' — rejecting " +
                  core::cut_chars(url, 60),
              "WARN");
    return false;
  }
  auto form = share_url_form(url);
  return form && test(*form);
}

bool is_notebooklm_url(std::string_view u) {
  try {
    if (u.empty()) return false;
    // Port, user info and dot segments are not examined here. Those rules live in share_url_form,
    // so a link that is to be published still has to go through validate_link.
    auto parts = core::parse_url(core::strip(u));
    if (!parts) return false;
    std::string scheme = core::to_lower_ascii(parts->scheme);
    if (scheme != "http" && scheme != "https") return false;
    if (!host_is_or_under(core::to_lower_ascii(parts->host), core::_GOOGLE_APEX_DOMAIN))
      return false;
    return nlm_notebook_path_re().match(parts->path).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// The strings are taken by value so that they live in the coroutine's frame across the wait for
// the store.
asio::awaitable<bool> emit_validated_link(int phase, std::string agent, std::string url,
                                          std::string label, std::string link_kind) {
  if (!validate_link(agent, url)) {
    core::log("[" + label + "] Link REJECTED — not a valid public link: " + core::cut_chars(url, 80),
              "WARN");
    co_return false;
  }
  // The event goes out before the write, so a false result caused by the store still leaves a
  // published event behind.
  cloud::emit_event("link_extracted", phase_of(phase), agent,
                    Record{{"url", url}, {"label", label}, {"verified", true}});
  // The slot the web app and delivery read: the kind as passed, else the key validation used.
  std::string kind = link_kind.empty() ? _link_platform_key(agent) : link_kind;
  Record fields{{"label", label}, {"phase", phase}, {"verified", true}};
  // The lambda holds its own copies of the slot, URL and fields, so it does not depend on this
  // frame while it runs.
  auto store = [kind, url, fields] { return cloud::update_link_in_firestore(kind, url, fields); };
  cloud::StoreWrite written = co_await core::run_blocking(std::move(store));
  // "VERIFIED" speaks of the link test, not of the write, whose outcome is given by the return
  // value alone.
  core::log("[" + label + "] Link VERIFIED: " + url);
  co_return written != cloud::StoreWrite::failed;
}

asio::awaitable<LinkResult> extract_with_retry(int phase, std::string agent,
                                               browser::BrowserPtr browser,
                                               const core::llm::AnthropicClient* cua_client,
                                               LinkExtractor extractor_fn, int max_retries,
                                               double retry_delay, LinkExtractOptions options) {
  // max_retries counts attempts in all: with 3 and a delay of 3 seconds there are at most three
  // calls and two waits, 6 seconds of sleep. With 0 the extractor is not called, yet the failure
  // event is still emitted.
  const std::string name = display_name_or_agent(agent);
  const std::string max = std::to_string(max_retries);
  const std::string given_label = options.label.value_or("");
  std::string last_error;
  // The waits for the clipboard lock of this call's attempts: its own step's, not another's.
  if (!options.clipboard_waits) options.clipboard_waits = std::make_shared<core::ClipboardWaits>();
  const core::ClipboardWaitsPtr waits = options.clipboard_waits;
  // The tally may come from the caller with earlier waits already counted, so only a change during
  // this call leads to the notice: 2 before and 3 after does, 2 and 2 does not.
  const int give_ups = waits->give_ups;
  for (int n = 1; n <= max_retries; ++n) {
    const std::string attempt = std::to_string(n);
    std::string description =
        n == 1 ? "Reading " + name + "'s share link…"
               : "Reading " + name + "'s share link — attempt " + attempt + " of " + max + "…";
    cloud::emit_event(
        "link_extracting", phase_of(phase), agent,
        Record{{"attempt", n}, {"maxAttempts", max_retries}, {"description", description}});
    cloud::emit_event("agent_progress", phase_of(phase), agent,
                      Record{{"status", "extracting"}, {"stage", "link"}, {"progress", description}});
    core::log("[" + agent + "] Link extract attempt " + attempt + "/" + max);

    LinkResult result;
    std::exception_ptr raised;
    try {
      result = co_await extractor_fn(browser, cua_client, options);
    } catch (const std::exception&) {
      // Must run before the error is stored, or a cancelled run would be counted as a failed
      // attempt and tried again.
      core::rethrow_if_cancelled();
      raised = std::current_exception();
    }
    if (raised) {
      try {
        // Thrown again to get at the typed exception, whose name and text become the attempt's
        // error.
        std::rethrow_exception(raised);
      } catch (const std::exception& e) {
        last_error = browser::_error_type_name(e) + ": " + e.what();
      }
      result = LinkResult{.url = "", .label = given_label, .platform = agent, .error = last_error};
    }

    // The extractor's own `verified` is not relied on: a URL counts once it comes without an error
    // and passes validation here.
    if (result.success() && validate_link(agent, result.url)) {
      result.verified = true;
      // The extractor's label wins, then the caller's, even an empty one, then for example "gemini
      // link". This affects the event; the record keeps the label it came with.
      std::string event_label = !result.label.empty()    ? result.label
                                : options.label.has_value() ? *options.label
                                                            : agent + " link";
      cloud::emit_event("link_extracted", phase_of(phase), agent,
                        Record{{"url", result.url},
                               {"label", event_label},
                               {"verified", true},
                               {"attempt", n}});
      core::log("[" + agent + "] Link VERIFIED on attempt " + attempt + ": " + result.url);
      co_return result;
    }

    // The extractor's own reason goes first, even when it also returned a URL, as it says more
    // than a failed validation would.
    if (!result.error.empty())
      last_error = result.error;
    else if (!result.url.empty())
      last_error = "URL failed validation: " + core::cut_chars(result.url, 80);
    else
      last_error = "No URL returned";
    core::log("[" + agent + "] Attempt " + attempt + "/" + max + " failed: " + last_error, "WARN");

    // No sleep follows the last attempt, since nothing would come after it.
    if (n < max_retries) {
      std::string retry = "Couldn't read " + name + "'s share link (" + attempt + "/" + max +
                          ") — retrying…";
      cloud::emit_event("link_extract_retry", phase_of(phase), agent,
                        Record{{"attempt", n},
                               {"maxAttempts", max_retries},
                               {"error", last_error},
                               {"description", retry}});
      // A negative delay is raised to zero, and counting in double keeps fractions such as 0.5
      // seconds.
      co_await core::wait_clock().sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::max(0.0, retry_delay))));
    }
  }

  core::log("[link_extract] " + agent + ": failed after " + max + " attempts (" + last_error + ")",
            "WARN");
  cloud::emit_event(
      "link_extraction_failed", phase_of(phase), agent,
      Record{{"attempt", max_retries},
             {"maxAttempts", max_retries},
             {"error", last_error},
             {"description", "Couldn't read " + name + "'s share link after " + max + " attempts."}});
  // A copy that waited for the clipboard in vain may be why: the research is told so.
  if (waits->give_ups != give_ups)
    control::emit_clipboard_busy_notice(phase, agent, name + "'s share link", "The research has no share link for it.",
                                        waits->longest);
  // Built afresh, so a rejected URL and the last attempt's cua_attempted flag do not reach the
  // caller.
  co_return LinkResult{.url = "", .label = given_label, .platform = agent, .error = last_error};
}

}  // namespace zv::phases
