/*
 * Holds the model names, the rules for choosing entries in the chat platforms' model pickers, and
 * a small JSON overlay that remembers past checks. Picker text is compared as whole lower-cased
 * tokens, while versions are read out of labels with regular expressions. The Claude directives
 * are built from the same policy functions that other callers can query. Overlay reads and writes
 * share one mutex and one file shape, section then platform, and a file that cannot be used counts
 * as empty. `init_models` must run before the model names are read.
 */
#include "outside/models.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/fileio.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace zv::outside::models {

namespace fs = std::filesystem;

// --- Model identifiers --------------------------------------------------------------------

std::string CUA_MODEL;
std::string VISION_LIGHT_MODEL;
std::string VISION_HEAVY_MODEL;
std::string NARRATOR_HAIKU;
std::string TITLE_HAIKU;
std::string GEMINI_TEXT;
std::string GEMINI_NARRATE;
std::string GEMINI_NARRATE_FALLBACK;

namespace {

std::string setting(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr) {
    std::string s = core::strip(v);
    // A variable that is blank after stripping counts as unset, so it cannot replace the fallback
    // with an empty model name.
    if (!s.empty()) return s;
  }
  return std::string(fallback);
}

}  // namespace

// Assigns plain globals without a lock, so it has to finish before other threads read them.
void init_models() {
  CUA_MODEL = setting("CUA_MODEL", "claude-sonnet-4-5");
  VISION_LIGHT_MODEL = setting("VISION_LIGHT_MODEL", "claude-sonnet-4-5");
  VISION_HEAVY_MODEL = setting("VISION_HEAVY_MODEL", "claude-opus-4-5");
  NARRATOR_HAIKU = setting("NARRATOR_HAIKU", "claude-haiku-4-5");
  TITLE_HAIKU = setting("TITLE_HAIKU", "claude-haiku-4-5");
  GEMINI_TEXT = setting("GEMINI_TEXT", "gemini-2.5-flash");
  GEMINI_NARRATE = setting("GEMINI_NARRATE", "gemini-2.5-flash");
  GEMINI_NARRATE_FALLBACK = setting("GEMINI_NARRATE_FALLBACK", "gemini-2.5-flash-lite");
}

// --- Phase 1 picker policy ----------------------------------------------------------------

namespace {

// Tokens of a text: its lower-cased form split at every run of characters other than a-z,
// 0-9 and "+" (the same tokens the page scripts compare).
std::vector<std::string> tokens(std::string_view text) {
  // For example, "GPT-5 Pro+" gives "gpt", "5" and "pro+". Bytes outside ASCII also act as
  // separators.
  std::vector<std::string> out;
  std::string cur;
  for (char raw : text) {
    char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+') {
      cur.push_back(c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is cleared before the next token is
      // collected.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Position of the first run of `needle` inside `hay`, or no value.
std::optional<size_t> find_run(const std::vector<std::string>& hay,
                               const std::vector<std::string>& needle) {
  // An empty needle matches nothing, so a word made only of punctuation cannot match every text.
  if (needle.empty() || needle.size() > hay.size()) return std::nullopt;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    bool all = true;
    for (size_t j = 0; j < needle.size() && all; ++j) all = hay[i + j] == needle[j];
    if (all) return i;
  }
  return std::nullopt;
}

}  // namespace

// The order within "tier_words" is a ranking, best first, for `pick_effort_tier`. An unknown
// platform or key gives an empty list, which `has_term` never matches.
std::vector<std::string> p1_words(std::string_view platform, std::string_view key) {
  if (platform != "chatgpt") return {};
  if (key == "tier_words") return {"pro"};
  if (key == "upgrade_verbs") return {"upgrade", "get", "try", "unlock", "subscribe", "buy"};
  if (key == "thinking_words") return {"extended", "heavy", "thinking"};
  if (key == "downgrade_words") return {"instant", "auto", "fast", "mini"};
  return {};
}

// Compares whole tokens, so "pro" is found in "GPT Pro" but not in "improve" or "pro+". A term of
// several words must appear as consecutive tokens.
bool has_term(std::string_view text, const std::vector<std::string>& words) {
  std::vector<std::string> hay = tokens(text);
  for (const std::string& w : words) {
    if (find_run(hay, tokens(w))) return true;
  }
  return false;
}

bool has_thinking_control(std::string_view platform, int phase) {
  // ChatGPT's phase-1 tier already is the reasoning level; the phase-2 pickers of Gemini and
  // Claude carry their own thinking setting.
  if (phase == 2) return platform == "gemini" || platform == "claude";
  return false;
}

// Picks the row with the best-ranked tier word; a tie goes to the row where the word stands
// earlier, then to the earlier row. With the tier word "pro" and the upgrade verb "upgrade", the
// rows "Extended Pro", "Pro" and "Upgrade to Pro" give index 1: the last row is skipped, and "pro"
// is token 0 in the second row but token 1 in the first.
std::optional<EffortPick> pick_effort_tier(const std::vector<std::string>& rows,
                                           const std::vector<std::string>& tier_words,
                                           const std::vector<std::string>& upgrade_verbs) {
  std::optional<EffortPick> best;
  size_t best_rank = 0;
  size_t best_pos = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (has_term(rows[i], upgrade_verbs)) continue;
    std::vector<std::string> hay = tokens(rows[i]);
    for (size_t rank = 0; rank < tier_words.size(); ++rank) {
      std::optional<size_t> pos = find_run(hay, tokens(tier_words[rank]));
      if (!pos) continue;
      // Strict comparisons keep the row found first when rank and position are both equal.
      if (!best || rank < best_rank || (rank == best_rank && *pos < best_pos)) {
        best = EffortPick{static_cast<int>(i), rows[i]};
        best_rank = rank;
        best_pos = *pos;
      }
      break;  // the row's best tier word decides its rank
    }
  }
  return best;
}

// --- Phase 2 set-up policy ----------------------------------------------------------------

std::string p2_family(std::string_view platform) {
  if (platform == "gemini") return "flash";
  if (platform == "claude") return "opus";
  return "";
}

// The type under "thinking" differs by platform, a string for gemini and a boolean for claude, so
// readers must check it before use.
std::optional<Record> p2_labels(std::string_view platform) {
  if (platform == "chatgpt") return Record{{"tool", "Deep research"}};
  if (platform == "gemini") return Record{{"thinking", "extended"}};
  if (platform == "claude") return Record{{"effort", "max"}, {"thinking", true}};
  return std::nullopt;
}

std::optional<std::vector<std::string>> reject_terms(std::string_view platform) {
  if (platform == "gemini") return std::vector<std::string>{"lite*", "image*"};
  return std::nullopt;
}

// Reads the version next to a family name, on either side: with "opus", "Claude Opus 4.5" gives
// 4.5, and with "flash", "2.5 Flash" gives 2.5. A number after the name wins over one before it.
// The family pattern must have no capturing groups of its own, because group 1 is read as the
// number.
std::optional<double> parse_family_version(std::string_view text, std::string_view family) {
  if (family.empty() || text.empty()) return std::nullopt;
  // The family is a pattern, as in the page scripts; one that does not compile is matched
  // literally instead.
  std::string fam = "(?:" + std::string(family) + ")";
  try {
    // Compiled only to learn whether the pattern is valid. A family such as "opus(" throws here
    // and is then quoted between \Q and \E.
    core::Regex probe(fam);
  } catch (const core::RegexError&) {
    fam = "\\Q" + std::string(family) + "\\E";
  }
  static constexpr std::string_view kNumber = "([0-9]+(?:\\.[0-9]+)?)";
  // At most three separator characters may stand between name and number, so a number further
  // along the label is not taken for the version.
  static constexpr std::string_view kGap = "[ ._/()-]{0,3}";
  const core::Regex family_first(fam + std::string(kGap) + std::string(kNumber), {.icase = true});
  const core::Regex number_first(std::string(kNumber) + std::string(kGap) + fam, {.icase = true});
  std::optional<core::Match> m = family_first.search(text);
  if (!m) m = number_first.search(text);
  if (!m) return std::nullopt;
  std::string digits = m->str(1);
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Zero is refused along with numbers out of range, so a returned version is always above zero.
  if (ec != std::errc() || end != digits.data() + digits.size() || v == 0) return std::nullopt;
  return v;
}

namespace {

std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// The Claude policy as the two directives word it.
struct ClaudeSetup {
  std::string family;
  std::string effort;  // empty when the policy names none
  bool thinking = false;
};

// Both directives take their wording from this one reading of the policy, so set-up and validation
// ask for the same state. The current policy gives family "opus", effort "max" and thinking on.
ClaudeSetup claude_setup() {
  ClaudeSetup s;
  s.family = core::to_lower_ascii(core::strip(p2_family("claude")));
  if (s.family.empty()) s.family = "opus";
  if (std::optional<Record> labels = p2_labels("claude"); labels && labels->is_object()) {
    if (auto it = labels->find("effort"); it != labels->end() && it->is_string()) {
      s.effort = core::strip(it->get<std::string>());
    }
    if (auto it = labels->find("thinking"); it != labels->end()) {
      const Record& t = *it;
      // Accepts a boolean, a non-zero number or any non-empty string as on; other types count as
      // off.
      s.thinking = t.is_boolean()  ? t.get<bool>()
                   : t.is_number() ? t.get<double>() != 0
                   : t.is_string() ? !t.get<std::string>().empty()
                                   : false;
    }
  }
  return s;
}

}  // namespace

std::string p2_claude_setup_directive() {
  ClaudeSetup s = claude_setup();
  std::string family = capitalised(s.family);
  // Each optional sentence carries its own leading space, so leaving one out does not leave a
  // double space in the directive.
  std::string effort =
      s.effort.empty() ? std::string() : fmt::format(" Set Effort to {}.", capitalised(s.effort));
  std::string thinking =
      s.thinking ? " Switch Extended thinking ON." : " Leave the Thinking toggle as it is.";
  return fmt::format(
      "Set up Claude for a Research run. Make sure the composer is on Chat. In the model "
      "selector pick the newest {0} model offered (the highest {0} version).{1}{2} Close the "
      "model popover, open the composer's tools menu and switch the Research tool ON. Do NOT "
      "type — just set up and focus input. Say 'ready for paste'.",
      family, effort, thinking);
}

std::string p2_claude_validate_directive() {
  ClaudeSetup s = claude_setup();
  std::string family = capitalised(s.family);
  std::string effort = s.effort.empty()
                           ? std::string()
                           : fmt::format(" Effort is set to {}.", capitalised(s.effort));
  // With thinking off, set-up leaves the toggle alone, so validation says nothing about it.
  std::string thinking = s.thinking ? " Extended thinking is ON." : "";
  return fmt::format(
      "Confirm Claude's Research set-up: the composer is on Chat; the model selector shows "
      "{0} at the highest {0} version offered.{1}{2} The Research tool is ON in the "
      "composer's tools menu. Correct anything that is off, without typing. Finish with "
      "'verified', 'fixed' or 'failed'.",
      family, effort, thinking);
}

// --- Periodic model check and known-good versions -----------------------------------------

namespace {

// One writer at a time within the process for the read-modify-write of the overlay file.
std::mutex overlay_mutex;

// Seven days, or 604800 seconds, between checks when the last one did see the menu.
constexpr double kProbeIntervalS = 7 * 24 * 3600.0;
constexpr double kBlindProbeIntervalS = 24 * 3600.0;  // the last check saw no menu

fs::path home_dir() {
  // An empty HOME counts as unset, and the user database is asked next. If that fails too, the
  // path is empty and `overlay_path` becomes relative to the working directory.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return {};
}

double now_s() {
  using namespace std::chrono;
  // Uses the wall clock because the stamps are saved to disk and compared in later runs, where a
  // steady clock's readings would have no common origin.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The overlay's record; an absent, unreadable or malformed file reads as an empty one.
Record read_overlay(const fs::path& file) {
  std::optional<std::string> text = core::read_file(file);
  if (!text) return Record::object();
  std::optional<Record> r = core::parse_record(*text);
  if (!r || !r->is_object()) return Record::object();
  return *r;
}

// The pointer refers into `overlay`, so it is valid only while that record lives unchanged. A
// missing or non-object level gives null.
const Record* entry(const Record& overlay, std::string_view section, std::string_view platform) {
  auto s = overlay.find(std::string(section));
  if (s == overlay.end() || !s->is_object()) return nullptr;
  auto e = s->find(std::string(platform));
  if (e == s->end() || !e->is_object()) return nullptr;
  return &*e;
}

// Creates the file's folder when missing. The state folder holds private data, so a folder
// made here is private to the user.
void ensure_folder(const fs::path& dir) {
  if (dir.empty() || fs::is_directory(dir)) return;
  // Parent folders get default permissions; only the last folder is made with mode 0700, and one
  // that already exists keeps its mode.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
  // EEXIST is accepted because another process may create the folder between the check above and
  // this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "mkdir " + dir.string());
  }
}

// Sets overlay[section][platform] = value and writes the file atomically; false on failure.
bool store(const fs::path& file, std::string_view section, std::string_view platform,
           Record value) {
  // Held from the read to the write, so two threads updating different platforms cannot overwrite
  // each other's change.
  std::lock_guard lock(overlay_mutex);
  try {
    Record overlay = read_overlay(file);
    Record& s = overlay[std::string(section)];
    // A section that is new, and so null, or of the wrong type becomes an object before the
    // platform is set in it; other sections are written back as they were read.
    if (!s.is_object()) s = Record::object();
    s[std::string(platform)] = std::move(value);
    ensure_folder(file.parent_path());
    core::write_file_atomic(file, core::dumps_indented(overlay, 2) + "\n");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

fs::path overlay_path() { return home_dir() / ".zelvane" / "model_overlay.json"; }

// A check is due when no usable stamp exists or the stamp is old enough. A stamp two days old,
// 172800 seconds, is not due if the menu was seen, but is due if it was not, since the limit is
// then 86400.
bool model_probe_due(std::string_view platform, const fs::path& file) {
  Record overlay;
  {
    std::lock_guard lock(overlay_mutex);
    // Copied under the lock and examined after it is released; `e` below points into this local
    // copy, which later writers cannot touch.
    overlay = read_overlay(file);
  }
  const Record* e = entry(overlay, "probe", platform);
  if (e == nullptr) return true;
  auto at = e->find("at");
  if (at == e->end() || !at->is_number()) return true;
  auto saw = e->find("saw_menu");
  // A missing or non-boolean flag counts as no menu seen, which selects the shorter interval.
  bool saw_menu = saw != e->end() && saw->is_boolean() && saw->get<bool>();
  double age = now_s() - at->get<double>();
  if (age < 0) return true;  // a stamp from the future (clock moved back) proves nothing
  return age >= (saw_menu ? kProbeIntervalS : kBlindProbeIntervalS);
}

bool record_probe(std::string_view platform, bool saw_menu, const fs::path& file) {
  return store(file, "probe", platform, Record{{"at", now_s()}, {"saw_menu", saw_menu}});
}

bool record_known_good(std::string_view platform, double version, const fs::path& file) {
  // Written as a negated comparison so that NaN is refused together with zero and negative
  // versions.
  if (!(version > 0)) return false;
  return store(file, "known_good", platform, Record{{"version", version}, {"at", now_s()}});
}

// Gives the stored version only if it is a number above zero, applying the same test as
// `record_known_good` because the file may hold other content.
std::optional<double> p2_known_good(std::string_view platform, const fs::path& file) {
  Record overlay;
  {
    std::lock_guard lock(overlay_mutex);
    overlay = read_overlay(file);
  }
  const Record* e = entry(overlay, "known_good", platform);
  if (e == nullptr) return std::nullopt;
  auto v = e->find("version");
  if (v == e->end() || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!(d > 0)) return std::nullopt;
  return d;
}

// Returns the known-good version only when it is lower than the one in use: 4.1 against 4.5 gives
// 4.1, while equal or higher versions give none.
std::optional<double> stepped_back_to(std::string_view platform, std::optional<double> in_use,
                                      const fs::path& file) {
  if (!in_use) return std::nullopt;
  std::optional<double> good = p2_known_good(platform, file);
  // The 0.001 margin keeps tiny floating-point differences from counting as a step back: 4.4995
  // against 4.5 gives none.
  if (good && *good < *in_use - 0.001) return good;
  return std::nullopt;
}

}  // namespace zv::outside::models
