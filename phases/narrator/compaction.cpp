/*
 * Turns an event record into a single line of parts joined by " | ". Type, phase and agent come
 * first, then the kept data keys in a fixed order, then hosts and a label for the two event types
 * that carry links. Free text passes through a scrubber that removes speaker labels and interface
 * text, and a part left empty by it is dropped. The input record is only read.
 */
#include "phases/narrator/compaction.hpp"

#include <array>
#include <set>
#include <vector>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "phases/narrator/hosts.hpp"

namespace zv::phases {

// One word with a colon may stand before the label: "assistant: Claude said: Hello" is reduced to
// "Hello".
const char* const _NARR_NOISE_PREFIX_RE =
    R"(^\s*(?:\w+:\s*)?(?:you|chatgpt|gemini|claude|notebooklm|gpt)\s+(?:said|responded)\b\s*[:.]?\s*)";
const char* const _NARR_NOISE_LINE_RE =
    R"(^\s*(?:(?:you|chatgpt|gemini|claude|notebooklm|gpt)\s+(?:said|responded)\b|brief\.md|skip to content|new chat)\s*[:.]?\s*$)";

namespace {

// The order here is the order of the parts in the line; data keys not listed are left out of the
// key=value parts.
constexpr std::array<std::string_view, 18> kKeptKeys = {
    "status",        "progress",   "error",        "message",     "reason",
    "sources",       "sections",   "steps",        "partialTextLen", "partialTextPreview",
    "elapsedSec",    "searches",   "sectionsDone", "sectionsTotal",  "currentFocus",
    "websitesCount", "panelOpen",  "artifactCount"};

bool scrubbed_key(std::string_view k) {
  return k == "progress" || k == "currentFocus" || k == "message" || k == "reason";
}

const core::Regex& prefix_re() {
  static const core::Regex re(_NARR_NOISE_PREFIX_RE, {.icase = true});
  return re;
}
const core::Regex& line_re() {
  static const core::Regex re(_NARR_NOISE_LINE_RE, {.icase = true});
  return re;
}

// A value's text: a string as it is, integers in decimal, "True"/"False", floats in their
// shortest form with a decimal point.
std::string value_text(const Record& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return core::float_text(v.get<double>());
  if (v.is_null()) return "None";
  return core::dumps(v);
}

// No part for a missing value, null, "", [] or {}; zero and false are values.
bool absent(const Record* v) {
  if (!v || v->is_null()) return true;
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return v->empty();
  return false;
}

// The pointer refers into `obj`, so it is valid only while that record lives unchanged.
const Record* member(const Record& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The last `n` code points of `s`.
std::string last_chars(const std::string& s, size_t n) {
  const size_t total = core::char_count(s);
  if (total <= n) return s;
  size_t i = 0;
  for (size_t skip = total - n; skip > 0 && i < s.size(); --skip) {
    // Steps over one whole UTF-8 character: the lead byte, then its continuation bytes (10xxxxxx).
    // For "aéb" and n = 2 one character is skipped and "éb" remains, so no character is split.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(i);
}

std::string scrub_text(std::string_view s) {
  if (s.empty()) return {};
  const std::string t = core::strip(s);
  if (t.empty()) return {};
  // Tested before the prefix is removed, because text such as "new chat" has no speaker label and
  // would otherwise stay.
  if (line_re().match(t)) return {};
  // Removes one label at most: "You said: Claude said: hi" becomes "Claude said: hi".
  return core::strip(prefix_re().replace(t, "", 1));
}

std::vector<std::string> cleaned_items(const Record& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (!item.is_string()) continue;
    std::string s = scrub_text(item.get_ref<const std::string&>());
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::string _scrub_for_narrator(std::string_view s) { return scrub_text(s); }

std::string _scrub_for_narrator(const Record& s) {
  if (!s.is_string()) return {};
  return scrub_text(s.get_ref<const std::string&>());
}

std::string _compact_event_for_narration(const Record& e) {
  auto text_member = [&](std::string_view key) {
    const Record* v = member(e, key);
    return (v && !v->is_null()) ? value_text(*v) : std::string();
  };
  const std::string t = text_member("type");
  const std::string ag = text_member("agent");
  const Record* data = member(e, "data");
  // Data that is not an object is replaced by an empty one, so the lookups below find nothing.
  // Pointers from member() refer to this local copy.
  const Record d = (data && data->is_object()) ? *data : Record::object();

  std::vector<std::string> parts;
  parts.push_back(t + " ph=" + text_member("phase"));
  if (!ag.empty()) parts.push_back("agent=" + ag);

  for (std::string_view k : kKeptKeys) {
    const Record* v = member(d, k);
    if (absent(v)) continue;
    std::string text;
    if (v->is_array() || v->is_object()) {
      Record value = *v;
      if ((k == "sections" || k == "steps") && v->is_array()) {
        const auto items = cleaned_items(*v);
        // A list holding nothing but chrome or non-text items leaves no part at all.
        if (items.empty()) continue;
        if (k == "steps") {
          std::string joined;
          // Starts at the third item from the end: with 5 steps it joins items 2, 3 and 4, the
          // latest ones.
          for (size_t i = items.size() > 3 ? items.size() - 3 : 0; i < items.size(); ++i)
            joined += (joined.empty() ? "" : " \u00b7 ") + items[i];
          parts.push_back("steps=" + core::cut_chars(joined, 220));
          continue;
        }
        value = Record::array();
        for (const auto& s : items) value.push_back(s);
      }
      // The cut falls after serialising, so a long value may end in the middle of its JSON and is
      // not meant to be parsed.
      text = core::cut_chars(core::dumps(value), 120);
    } else if (k == "partialTextPreview") {
      // Takes the tail, where growing text is newest. Scrubbing comes second, so a label is
      // removed only when it opens those 80 characters.
      text = scrub_text(last_chars(value_text(*v), 80));
      if (text.empty()) continue;
    } else {
      text = core::cut_chars(value_text(*v), 120);
      if (scrubbed_key(k)) {
        text = scrub_text(text);
        if (text.empty()) continue;
      }
    }
    parts.push_back(std::string(k) + "=" + text);
  }

  if (t == "link_extracted") {
    auto nonempty_text = [&](std::string_view key) -> std::string {
      const Record* v = member(d, key);
      return absent(v) ? std::string() : value_text(*v);
    };
    const std::string url = nonempty_text("url");
    std::string label = nonempty_text("label");
    // The title is used only when the label is missing or empty.
    if (label.empty()) label = nonempty_text("title");
    if (!url.empty()) {
      const std::string host = _narration_host(url);
      if (!host.empty() && !_host_denied(host)) parts.push_back("host=" + host);
    }
    if (!label.empty()) parts.push_back("label=" + core::cut_chars(label, 40));
  } else if (t == "agent_progress") {
    const Record* urls = member(d, "source_urls");
    // The second spelling is read only when the first is absent or empty; a first value of another
    // type is not replaced by it.
    if (absent(urls)) urls = member(d, "sourceUrls");
    if (urls && urls->is_array() && !urls->empty()) {
      std::vector<std::string> hosts;
      std::set<std::string> taken;
      for (const auto& item : *urls) {
        if (!item.is_string()) continue;
        std::string host = _narration_host(item.get_ref<const std::string&>());
        // Keeps the first two distinct hosts in input order: for hosts A, A, B, C the part is
        // "hosts=A,B".
        if (host.empty() || _host_denied(host) || taken.contains(host)) continue;
        taken.insert(host);
        hosts.push_back(std::move(host));
        if (hosts.size() >= 2) break;
      }
      if (!hosts.empty()) {
        std::string joined;
        for (const auto& h : hosts) joined += (joined.empty() ? "" : ",") + h;
        parts.push_back("hosts=" + joined);
      }
    }
  }

  std::string line;
  for (const auto& p : parts) line += (line.empty() ? "" : " | ") + p;
  return line;
}

}  // namespace zv::phases
