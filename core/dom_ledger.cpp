/*
 * Each attempt becomes a record in one process-wide vector and a log line at the same moment. The
 * summary keeps no counters of its own: it walks the stored records again, so the counts and the
 * per-attempt lines come from the same data. The outcome text alone decides whether an attempt
 * counts as handled, and with it the log level. The vector has no lock and is not emptied by the
 * summary, so a reset has to come before a new run or the earlier attempts are counted again.
 */
#include "core/dom_ledger.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/console.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"

namespace zv::core {

std::vector<Record> _DOM_ATTEMPTS;

namespace {

bool is_ok(std::string_view outcome) {
  return std::find(std::begin(_DOM_OK), std::end(_DOM_OK), outcome) != std::end(_DOM_OK);
}

// The integer part of a duration as the log line shows it, or no value when it has none.
std::optional<long long> integer_part(const Record& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Casting NaN, infinity or a value outside the range of long long is undefined behaviour;
    // 9.2e18 lies just below 2^63, about 9.223e18.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string s = strip(v.get<std::string>());
    // from_chars accepts a minus sign but no plus, so a leading plus is dropped first: " +42 "
    // gives 42.
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    long long n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text has to be the number: "12ms" and "12.5" stop early and give no value, and an
    // overflow sets ec.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace

void _dom_reset() { _DOM_ATTEMPTS.clear(); }

std::string _dom_note(std::string_view intent, std::string_view outcome, const DomNote& note) {
  Record rec;
  rec["phase"] = note.phase;
  rec["intent"] = std::string(intent);
  rec["outcome"] = std::string(outcome);
  rec["via"] = note.via;
  rec["press"] = note.press;
  // The record keeps the raw value while the log line shows its integer part: 12.7 is stored as
  // 12.7 and printed as ms=12.
  if (note.ms) rec["ms"] = *note.ms;
  std::string detail = cut_chars(note.detail, 400);
  rec["detail"] = detail;
  _DOM_ATTEMPTS.push_back(rec);

  std::string line = "[dom] p" + std::to_string(note.phase) + " " + std::string(intent) + ": " +
                     std::string(outcome);
  if (!note.via.empty()) line += " via=" + note.via;
  if (!note.press.empty()) line += " press=" + note.press;
  if (note.ms)
    if (auto n = integer_part(*note.ms)) line += " ms=" + std::to_string(*n);
  if (!detail.empty()) line += " \u2014 " + detail;
  log(line, is_ok(outcome) ? "INFO" : "WARN");
  return std::string(outcome);
}

Record _dom_summary(std::string_view tag) {
  std::string head = "[dom-summary]";
  if (!tag.empty()) head += " " + std::string(tag);
  long long total = static_cast<long long>(_DOM_ATTEMPTS.size());
  // An empty ledger gets its own WARN and returns early instead of reporting 0/0.
  if (total == 0) {
    log(head + " no DOM attempts were recorded this run", "WARN");
    return Record{{"total", 0}, {"ok", 0}, {"missed", 0}};
  }
  long long ok = 0;
  for (const auto& a : _DOM_ATTEMPTS) ok += is_ok(text_at(a, "outcome")) ? 1 : 0;
  long long missed = total - ok;
  // With five attempts of which three are "verified" or "already", this logs 3/5 and 2 missed at
  // WARN.
  log(head + " " + std::to_string(ok) + "/" + std::to_string(total) +
          " DOM intents handled without escalating (" + std::to_string(missed) + " missed)",
      missed > 0 ? "WARN" : "INFO");
  for (const auto& a : _DOM_ATTEMPTS) {
    bool good = is_ok(text_at(a, "outcome"));
    auto ph = a.find("phase");
    std::string phase = ph != a.end() ? text_form(*ph) : "0";
    std::string line = head + "   " + (good ? "\u2713" : "\u2717") + " p" + phase + " " +
                       text_at(a, "intent") + ": " + text_at(a, "outcome");
    if (auto v = text_at(a, "via"); !v.empty()) line += " via=" + v;
    if (auto p = text_at(a, "press"); !p.empty()) line += " press=" + p;
    if (auto d = text_at(a, "detail"); !d.empty()) line += " \u2014 " + d;
    log(line, good ? "INFO" : "WARN");
  }
  if (missed > 0)
    log(head +
            " each \u2717 above is a place vision had to step in; the detail names what the page showed instead",
        "WARN");
  return Record{{"total", total}, {"ok", ok}, {"missed", missed}};
}

}  // namespace zv::core
