// Version comparison, the source-checkout test and the newest published version.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "cli/standins.hpp"
#include "cli/version.hpp"
#include "core/fileio.hpp"
#include "core/http.hpp"
#include "core/text.hpp"

namespace zv::cli {

namespace {

// Code points of the digit zero of every run of ten decimal digits (each run holds 0 to 9
// in order).
constexpr std::array<char32_t, 68> kDecimalZeros = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,
    0xc66,   0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,
    0x1810,  0x1946,  0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,
    0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066,
    0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0,
    0x11950, 0x11c50, 0x11d50, 0x11da0, 0x11f50, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8,
    0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e4f0, 0x1e950, 0x1fbf0};

// Digits that carry no decimal value (superscripts, subscripts, circled and similar forms).
constexpr std::array<std::pair<char32_t, char32_t>, 20> kNonDecimalDigits = {{
    {0xb2, 0xb3},       {0xb9, 0xb9},       {0x1369, 0x1371},   {0x19da, 0x19da},
    {0x2070, 0x2070},   {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2460, 0x2468},
    {0x2474, 0x247c},   {0x2488, 0x2490},   {0x24ea, 0x24ea},   {0x24f5, 0x24fd},
    {0x24ff, 0x24ff},   {0x2776, 0x277e},   {0x2780, 0x2788},   {0x278a, 0x2792},
    {0x10a40, 0x10a43}, {0x10e60, 0x10e68}, {0x11052, 0x1105a}, {0x1f100, 0x1f10a},
}};

std::optional<int> decimal_value(char32_t cp) {
  // The runs do not overlap, so at most one zero matches. For example, 0x663 lies in the run that
  // starts at 0x660 and gives 3.
  for (char32_t z : kDecimalZeros)
    if (cp >= z && cp <= z + 9) return static_cast<int>(cp - z);
  return std::nullopt;
}

bool non_decimal_digit(char32_t cp) {
  return std::any_of(kNonDecimalDigits.begin(), kNonDecimalDigits.end(),
                     [&](const auto& r) { return cp >= r.first && cp <= r.second; });
}

// Thrown by the parsing helpers below and caught in _version_gt, where an unreadable version on
// either side makes the answer false.
struct ParseFailure {};

// One code point of UTF-8 text at `i`; advances `i`. Invalid bytes fail the parse.
char32_t next_cp(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte gives the sequence length. A stray continuation byte, or a lead byte of 0xF8 and
  // above, gives 0 and fails the parse.
  size_t len = c < 0x80             ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 0;
  // Must come before the loop, which reads up to len - 1 further bytes of the view without
  // checking its end.
  if (len == 0 || i + len > s.size()) throw ParseFailure{};
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) throw ParseFailure{};
    // Each continuation byte adds six bits. For example, the bytes D9 A3 give 0x19, then (0x19 <<
    // 6) | 0x23 = 0x663.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

// One component: its leading run of digits as a canonical decimal text ("0" when empty),
// so that components of any length compare by exact value.
std::string parse_component(std::string_view comp) {
  std::string digits;
  size_t i = 0;
  while (i < comp.size()) {
    char32_t cp = next_cp(comp, i);
    if (auto d = decimal_value(cp)) {
      // Digits of every script are stored as ASCII, so the later text comparison sees only 0 to 9.
      digits += static_cast<char>('0' + *d);
    } else if (non_decimal_digit(cp)) {
      throw ParseFailure{};  // a digit that cannot be read as a decimal number
    } else {
      // The rest of the component is ignored and not even decoded, so "3rc1" reads as "3" and
      // "rc1" as "0".
      break;
    }
  }
  // Dropping leading zeros makes equal values equal texts: "007" becomes "7", and both "000" and
  // an empty run become "0". compare_canonical relies on this.
  size_t nz = digits.find_first_not_of('0');
  return nz == std::string::npos ? "0" : digits.substr(nz);
}

std::vector<std::string> parse_version(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    // The result has one more part than the text has dots, so it is never empty. "1.2." gives "1",
    // "2", "0", and an empty text gives a single "0".
    parts.push_back(parse_component(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

int compare_canonical(const std::string& a, const std::string& b) {
  // Without leading zeros the longer number is the larger one, so "10" beats "9". Texts of equal
  // length sort by value when compared character by character, and no component can overflow an
  // integer type.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

double now_epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::filesystem::path cache_path() { return standin::state_dir() / ".version_check.json"; }

// The package index's base URL (scheme and host), a setting.
std::string index_base_url() {
  const char* v = std::getenv("VX_PACKAGE_INDEX_URL");
  // An unset or empty variable selects the public index. Trailing slashes are dropped next because
  // ask_index appends a path that begins with one.
  std::string base = (v && *v) ? core::strip(v) : "https://pypi.org";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// checked_at as seconds: a number, or text that reads as one.
std::optional<double> seconds_of(const Record& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    std::string s = core::strip(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The whole text must be a number: "1700000000" is accepted, while "1700000000 s" is refused
    // and read_cache then reports a miss.
    if (end != s.c_str() + s.size()) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// The cached answer when the cache is fresh: a version or none. No value on a miss.
std::optional<std::optional<std::string>> read_cache() {
  auto text = core::read_file(cache_path());
  if (!text) return std::nullopt;
  auto doc = core::parse_record(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Without a checked_at the check counts as made at the epoch, which makes the cache stale.
  double checked_at = 0;
  if (doc->contains("checked_at")) {
    auto s = seconds_of((*doc)["checked_at"]);
    if (!s) return std::nullopt;
    checked_at = *s;
  }
  double age = now_epoch_seconds() - checked_at;
  // Written as a negation so that a NaN age, possible when checked_at is the text "nan", counts as
  // a miss. An age of exactly 86400 seconds is a miss too.
  if (!(age < 86400)) return std::nullopt;
  const Record latest = doc->contains("latest") ? (*doc)["latest"] : Record();
  if (latest.is_string() && !latest.get<std::string>().empty())
    return std::optional<std::string>(latest.get<std::string>());
  // A hit that holds no version: the outer value is set and the inner one is empty.
  // _latest_on_pypi then returns none without asking the index.
  return std::optional<std::string>();
}

// The version the index publishes, or empty.
std::string ask_index() {
  core::HttpRequest req;
  req.url = index_base_url() + "/pypi/zelvane/json";
  req.timeout = std::chrono::milliseconds(2500);
  req.connect_timeout = std::chrono::milliseconds(2500);
  auto res = core::http_request(req);
  // Every failure comes back as an empty text, which _latest_on_pypi does not write to the cache.
  if (!res.ok()) return {};
  auto doc = core::parse_record(res.response->body);
  if (!doc || !doc->is_object()) return {};
  const Record info = doc->contains("info") ? (*doc)["info"] : Record();
  if (info.is_null() || (info.is_object() && info.empty())) return {};
  if (!info.is_object()) return {};
  const Record version = info.contains("version") ? info["version"] : Record();
  if (!version.is_string()) return {};
  return version.get<std::string>();
}

std::optional<std::optional<std::string>> g_notice_memo;  // no value: not worked out yet

}  // namespace

bool _version_gt(const std::string& a, const std::string& b) {
  try {
    auto pa = parse_version(a);
    auto pb = parse_version(b);
    size_t n = std::max(pa.size(), pb.size());
    // Missing parts count as zero, so "1.2" and "1.2.0" compare as equal and neither is newer.
    pa.resize(n, "0");
    pb.resize(n, "0");
    for (size_t i = 0; i < n; ++i) {
      int c = compare_canonical(pa[i], pb[i]);
      // The first differing part decides. For "1.10" against "1.9" the second parts compare as 10
      // against 9, so the first text is newer.
      if (c != 0) return c > 0;
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool _is_source_checkout() {
  try {
    auto dir = standin::module_file_resolved().parent_path();
    std::error_code ec;
    // The error_code overload reports a path that cannot be examined as absent instead of
    // throwing.
    return std::filesystem::exists(dir / "agent" / _AGENT_FRONT_DOOR, ec);
  } catch (...) {
    return false;
  }
}

std::optional<std::string> _latest_on_pypi(bool force) {
  try {
    if (_is_source_checkout()) return std::nullopt;
    if (!force) {
      try {
        // The inner value is returned as it stands, even when it is none. An unreadable cache is
        // not fatal, since the catch below lets the request go ahead.
        if (auto cached = read_cache()) return *cached;
      } catch (...) {
      }
    }
    std::string version;
    try {
      version = ask_index();
    } catch (...) {
      version.clear();
    }
    // Returning before the write keeps a failed request from replacing the cached answer or
    // renewing its time, so the next unforced call with a stale cache asks again.
    if (version.empty()) return std::nullopt;
    try {
      // Saving is best effort: if the folder or file cannot be written, the version just fetched
      // is still returned.
      standin::ensure_state_dir();
      Record rec = Record::object();
      rec["checked_at"] = now_epoch_seconds();
      rec["latest"] = version;
      core::write_file_in_place(cache_path(), core::dumps(rec));
    } catch (...) {
    }
    return version;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> _check_newer_version(bool force) {
  if (_is_source_checkout()) return std::nullopt;
  std::string current = _zv_version();
  // A label must not reach _version_gt: "(no version in this build)" would parse as "0", and
  // nearly any published version would look newer.
  if (current.empty() || current[0] == '(') return std::nullopt;
  auto latest = _latest_on_pypi(force);
  if (latest && !latest->empty() && _version_gt(*latest, current)) return latest;
  return std::nullopt;
}

std::optional<std::string> _newer_version_notice() {
  if (!g_notice_memo) {
    try {
      // A result of none is remembered as well, so the lookup is not repeated. If the call throws,
      // the memo stays unset and the next call tries again.
      g_notice_memo = _check_newer_version(false);
    } catch (...) {
    }
  }
  return g_notice_memo ? *g_notice_memo : std::nullopt;
}

Record _device_version_fields(bool force) {
  Record rec = Record::object();
  if (_is_source_checkout()) {
    rec["version"] = nullptr;
    rec["updateAvailable"] = nullptr;
    rec["sourceCheckout"] = true;
    return rec;
  }
  // The two lookups fail separately: a field whose lookup throws or finds nothing stays null, and
  // the other keeps its value.
  Record version = nullptr;
  try {
    std::string v = _zv_version();
    if (!v.empty() && v[0] != '(') version = v;
  } catch (...) {
  }
  Record update = nullptr;
  try {
    if (auto n = _check_newer_version(force)) update = *n;
  } catch (...) {
  }
  rec["version"] = version;
  rec["updateAvailable"] = update;
  rec["sourceCheckout"] = false;
  return rec;
}

namespace detail {
void reset_version_notice_memo() { g_notice_memo.reset(); }
}  // namespace detail

}  // namespace zv::cli
