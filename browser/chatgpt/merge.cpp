/*
 * Accumulates several partial readings of the same research run in one mutable record, then
 * derives the final fields from it. The merge functions mostly add to or raise what is already
 * there, so a poorer reading does not wipe out a richer one. Call order still matters for
 * `progress`: the side panel overwrites it, while the drawer and the frame fill it only when it is
 * blank. `settle` has to come last, because it consumes the working flags that the merges set.
 */
#include "browser/chatgpt/merge.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace zv::browser::chatgpt {

namespace {

using core::field;

// Anything but an array gives an empty list, and elements that are not strings are dropped. The
// length comparisons further down therefore count usable entries, not raw array size.
std::vector<std::string> strings(const Record& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (auto& v : list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Missing, null and wrongly typed values all read as "", so callers need a single empty() test.
std::string text(const Record& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// An empty object counts as no reading at all, just like a value that is not an object.
bool present(const Record& rec) { return rec.is_object() && !rec.empty(); }

// Starting from an explicit array makes an empty input come out as [] and not as null.
Record list_of(const std::vector<std::string>& items) {
  Record out = Record::array();
  for (auto& s : items) out.push_back(s);
  return out;
}

// Drops from the front, so the newest entries survive: 17 items with n = 15 lose the first two.
// The size test also keeps the erase offset within the vector.
std::vector<std::string> last_n(std::vector<std::string> v, size_t n) {
  if (v.size() > n) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
  return v;
}

// Writes only on a strict increase. A missing number counts as 0, so a reading of 0 does not
// create the key.
void keep_max(Record& r, const char* key, const Record& v) {
  auto value = as_int(v);
  if (value > as_int(field(r, key))) r[key] = value;
}

}  // namespace

// With three stored links, `sources` at 3 and one new address, the union of 4 is stored and
// `sources` becomes 4. If `sources` already says 10, the same union is discarded and the record
// stays as it was.
void merge_links(Record& r, const Record& urls) {
  auto current = strings(field(r, "source_urls"));
  // The set only decides which new addresses get in. The stored list keeps its order, and
  // additions go after it.
  std::set<std::string> seen(current.begin(), current.end());
  auto merged = current;
  for (auto& u : strings(urls))
    if (seen.insert(u).second) merged.push_back(u);
  if (static_cast<long long>(merged.size()) <= as_int(field(r, "sources"))) return;
  if (merged.size() > 50) merged.resize(50);
  r["source_urls"] = list_of(merged);
  // Taken after the cut to 50, so the number matches the list just stored.
  r["sources"] = merged.size();
}

// The whole list is swapped, never mixed with the old one. On a tie the existing list stays: five
// new items do not displace five old ones.
void take_longer(Record& r, const char* key, const Record& list) {
  auto items = strings(list);
  if (items.empty() || items.size() <= strings(field(r, key)).size()) return;
  r[key] = list_of(items);
}

// Two steps with the same first 80 characters count as one, and the wording seen first is kept, so
// a step whose tail keeps changing is not listed again. With 14 kept and 3 new ones the total is
// 17, and the two oldest fall out. `steps` is written even when the result is empty, which is why
// the callers test for a non-empty list first.
void merge_steps(Record& r, const Record& steps) {
  auto kept = strings(field(r, "steps"));
  // Holds the heads of the steps still in the record. A step trimmed away earlier is unknown here
  // and can be appended again.
  std::set<std::string> heads;
  for (auto& s : kept) heads.insert(core::cut_chars(s, 80));
  for (auto& s : strings(steps))
    if (heads.insert(core::cut_chars(s, 80)).second) kept.push_back(s);
  r["steps"] = list_of(last_n(std::move(kept), 15));
}

// The one merge whose non-empty `progress` replaces an existing one without a condition. Steps and
// sections still have to be longer than what is stored.
void merge_side_panel(Record& r, const Record& panel) {
  if (!present(panel) || !as_bool(field(panel, "panel_found"))) return;
  r["panel_open"] = true;
  if (!strings(field(panel, "source_urls")).empty()) merge_links(r, field(panel, "source_urls"));
  take_longer(r, "steps", field(panel, "steps"));
  if (auto p = text(field(panel, "progress")); !p.empty()) r["progress"] = p;
  take_longer(r, "sections", field(panel, "sections"));
}

// The drawer's status line fills `progress` only when nothing is there yet, so a line taken from
// the side panel before this call survives.
void merge_inline_activity(Record& r, const Record& drawer) {
  if (!present(drawer)) return;
  if (auto line = text(field(drawer, "status_line"));
      !line.empty() && text(field(r, "progress")).empty())
    r["progress"] = line;
  take_longer(r, "steps", field(drawer, "steps"));
  if (!strings(field(drawer, "source_urls")).empty()) merge_links(r, field(drawer, "source_urls"));
  // The larger value wins and nothing is summed, so merging the same reading twice leaves the
  // counts unchanged.
  keep_max(r, "searches", field(drawer, "searches"));
  keep_max(r, "partial_text_len", field(drawer, "partial_text_len"));
  // Only ever raised to true here; a closed drawer does not clear what the side panel reported.
  if (as_bool(field(drawer, "expanded"))) r["panel_open"] = true;
  take_longer(r, "sections", field(drawer, "sections"));
}

// Steps and headings are joined with the stored ones here, where the panel and drawer merges
// replace a list by a longer one.
void merge_research_frame(Record& r, const Record& frame) {
  if (!present(frame)) return;
  keep_max(r, "partial_text_len", field(frame, "partial_text_len"));
  if (!strings(field(frame, "source_urls")).empty()) merge_links(r, field(frame, "source_urls"));
  // The frame's `progress` is looked at only when the frame also delivered steps.
  if (!strings(field(frame, "steps")).empty()) {
    merge_steps(r, field(frame, "steps"));
    if (auto p = text(field(frame, "progress")); !p.empty() && text(field(r, "progress")).empty())
      r["progress"] = p;
  }
  if (auto headings = strings(field(frame, "sections")); !headings.empty()) {
    // `mine` stays untouched for the size comparison below. Headings are compared in full and
    // appended in order, and a heading repeated within the reading is added once.
    auto mine = strings(field(r, "sections"));
    auto grown = mine;
    for (auto& h : headings)
      if (std::find(grown.begin(), grown.end(), h) == grown.end()) grown.push_back(h);
    if (grown.size() > mine.size()) r["sections"] = list_of(grown);
  }
  if (as_bool(field(frame, "is_active"))) r["dr_active"] = true;
  if (as_bool(field(frame, "is_done"))) r["dr_done_text"] = true;
}

// The live row replaces the current line when it has more than half its characters. Against a
// current line of 40 characters, a live row of 21 wins and one of 20 does not.
void merge_plan_rows(Record& r, const Record& plan) {
  if (!present(plan)) return;
  if (!strings(field(plan, "steps")).empty()) merge_steps(r, field(plan, "steps"));
  auto live = text(field(plan, "live_label"));
  // Steps have been merged by this point, so a plan without a live row still contributes them.
  if (live.empty()) return;
  auto current = text(field(r, "progress"));
  if (current.empty() || static_cast<double>(core::char_count(live)) >
                             static_cast<double>(core::char_count(current)) / 2.0)
    r["progress"] = live;
}

// Must run once, after every merge. The activity flags are erased here, so a second call would
// judge by text length alone and could turn "generating" into "complete" or "idle".
void settle(Record& r) {
  auto steps = strings(field(r, "steps"));
  auto sections = strings(field(r, "sections"));
  if (steps.empty()) {
    if (auto thinking = text(field(r, "thinking")); !thinking.empty())
      steps.push_back("Thinking: " + core::cut_chars(thinking, 100));
    std::vector<std::string> hosts;
    for (auto& u : strings(field(r, "source_urls"))) {
      // At most five distinct hosts are named, in the order of the links.
      if (hosts.size() == 5) break;
      auto host = core::url_hostname(u);
      if (!host) continue;
      // The prefix is removed before the duplicate test, so one site linked with and without it is
      // listed once. A host that was nothing but the prefix becomes empty and is skipped on the
      // next line.
      if (host->rfind("www.", 0) == 0) host->erase(0, 4);
      if (host->empty() || std::find(hosts.begin(), hosts.end(), *host) != hosts.end()) continue;
      hosts.push_back(*host);
    }
    for (auto& h : hosts) steps.push_back("Researching " + h);
    if (!sections.empty()) steps.push_back("Writing: " + sections.back());
    // The limit is strict: 3000 characters add no line, 3001 add "Generating brief: 3k chars".
    if (auto len = as_int(field(r, "partial_text_len")); len > 3000) {
      // Halves go to the even neighbour (3.5k and 4.5k both read "4k").
      auto k = static_cast<long long>(std::nearbyint(static_cast<double>(len) / 1000.0));
      steps.push_back("Generating brief: " + std::to_string(k) + "k chars");
    }
    // Stored even if nothing could be built, so `steps` is an array from here on.
    r["steps"] = list_of(steps);
  }
  if (!steps.empty() && text(field(r, "progress")).empty()) r["progress"] = steps.back();
  // A single heading does not make an outline. Three headings A, B and C give "Research outline: A
  // → B → C", and headings after the fifth are left out.
  if (sections.size() >= 2 && text(field(r, "plan")).empty()) {
    std::string plan = "Research outline: ";
    for (size_t i = 0; i < sections.size() && i < 5; ++i) plan += (i ? " → " : "") + sections[i];
    r["plan"] = plan;
  }
  // Both flags are copied out before the erases below, since the status decision still needs them.
  // Erasing a key that is absent does nothing.
  bool has_stop = as_bool(field(r, "has_stop_btn"));
  bool dr_active = as_bool(field(r, "dr_active"));
  r.erase("has_stop_btn");
  r.erase("dr_active");
  r.erase("dr_done_text");
  // Either flag outranks the text length, so a long partial report is not called complete while
  // one of them is set. When both are set, the phase is "deep_research".
  if (has_stop || dr_active) {
    r["status"] = "generating";
    r["phase"] = dr_active ? "deep_research" : "researching";
    if (text(field(r, "progress")).empty()) r["progress"] = "Deep Research in progress";
  } else if (as_int(field(r, "partial_text_len")) > 100) {
    r["status"] = "complete";
    r["phase"] = "done";
  } else {
    r["status"] = "idle";
    r["phase"] = "waiting";
  }
}

}  // namespace zv::browser::chatgpt
