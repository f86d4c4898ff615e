#include "plugins/mendrel/overlay.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "plugins/mendrel/log.hpp"
#include "plugins/mendrel/store.hpp"
#include "plugins/mendrel/switches.hpp"
#include "plugins/mendrel/text.hpp"

namespace zv::mendrel {

namespace fs = std::filesystem;

std::string _registry_key(const std::string& intent_key, const std::string& fingerprint) {
  std::string k = intent_key;
  auto dot = k.find('.');
  if (dot != std::string::npos) k[dot] = '|';
  return k + "|" + fingerprint;
}

bool _valid_selector_entry(const Record& key, const Record& entry) {
  if (!key.is_string()) return false;
  const std::string& k = key.get_ref<const std::string&>();
  if (std::count(k.begin(), k.end(), '|') != 2) return false;
  if (!entry.is_object()) return false;
  auto it = entry.find("strategy_rank");
  if (it == entry.end() || !it->is_array() || it->empty()) return false;
  for (const auto& s : *it)
    if (!s.is_object() || !s.contains("by") || !s.contains("value")) return false;
  return true;
}

namespace {

enum class Stored { Missing, Unreadable, NotUtf8, NotJson, NotObject, Object };

struct Read {
  Stored state = Stored::Missing;
  Record value;
};

Read read_stored(const fs::path& path) {
  Read r;
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return r;
  std::ifstream in(path, std::ios::binary);
  if (!in || fs::is_directory(st)) {
    r.state = Stored::Unreadable;
    return r;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    r.state = Stored::Unreadable;
    return r;
  }
  std::string text = buf.str();
  if (!valid_utf8(text)) {
    r.state = Stored::NotUtf8;
    return r;
  }
  // A byte-order mark is no JSON text.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    r.state = Stored::NotJson;
    return r;
  }
  auto parsed = core::parse_record(text);
  if (!parsed) {
    r.state = Stored::NotJson;
    return r;
  }
  if (!parsed->is_object()) {
    r.state = Stored::NotObject;
    return r;
  }
  r.state = Stored::Object;
  r.value = std::move(*parsed);
  return r;
}

Record valid_members(const Record& stored) {
  Record out = Record::object();
  for (auto it = stored.begin(); it != stored.end(); ++it)
    if (_valid_selector_entry(it.key(), it.value())) out[it.key()] = it.value();
  return out;
}

Record load_from(const Read& r) {
  if (r.state == Stored::NotJson) log(Level::Debug, "selectors.json corrupt \u2014 ignoring");
  if (r.state != Stored::Object) return Record::object();
  return valid_members(r.value);
}

std::string error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

Record persist_locked(const SelectorMutator& mutator, bool locked) {
  fs::path path = _selectors_path();
  Read stored = read_stored(path);
  Record cur = load_from(stored);
  Record next;
  try {
    next = mutator(Record(cur));
  } catch (...) {
    log(Level::Debug, "selectors mutator raised: " + error_text() + " \u2014 overlay unchanged");
    return cur;
  }
  if (!next.is_object()) return cur;
  std::vector<std::string> removed;
  for (auto it = cur.begin(); it != cur.end(); ++it)
    if (!next.contains(it.key())) removed.push_back(it.key());
  std::sort(removed.begin(), removed.end());
  if (!removed.empty()) _write_mendrel_audit("evict", Record{{"keys", removed}});
  if (stored.state == Stored::NotUtf8 || stored.state == Stored::NotJson || stored.state == Stored::NotObject) {
    // What was there is kept for a person to look at, never overwritten unseen.
    fs::path aside = path;
    aside += ".corrupt-" + utc_now_compact();
    _write_mendrel_audit("corrupt", aside.string());
    if (::rename(path.c_str(), aside.c_str()) != 0) return cur;
  }
  if (_atomic_write_json(path, next, !locked)) return next;
  return cur;
}

}  // namespace

Record load_selectors() {
  try {
    return load_from(read_stored(_selectors_path()));
  } catch (...) {
    return Record::object();
  }
}

[[gnu::noinline]] Record persist_selectors(const SelectorMutator& mutator, double lock_timeout) {
  MENDREL_FRAME();
  try {
    _mendrel_lock lock(lock_timeout);
    return persist_locked(mutator, lock.locked());
  } catch (...) {
    return load_selectors();
  }
}

namespace {

// `v` + 1 as Python adds to a stored number; anything else is no number.
Record plus_one(const Record& v, const char* name) {
  if (v.is_boolean()) return static_cast<long long>(v.get<bool>()) + 1;
  if (v.is_number_integer()) return v.get<long long>() + 1;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() + 1;
  if (v.is_number_float()) return v.get<double>() + 1.0;
  throw std::invalid_argument(std::string("cannot add 1 to ") + name + " " + repr(v));
}

double as_number(const Record& v, const char* name) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  throw std::invalid_argument(std::string(name) + " is no number: " + repr(v));
}

Record _mut(Record cur, const std::string& key, const Record& strategy_rank, bool success) {
  MENDREL_FRAME();
  Record e;
  if (auto it = cur.find(key); it != cur.end() && core::truthy(*it)) e = *it;
  if (!e.is_object())
    e = Record{{"strategy_rank", strategy_rank},
               {"success_count", 0},
               {"fail_count", 0},
               {"consecutive_fails", 0},
               {"consecutive_oks", 0}};
  for (const char* k : {"success_count", "fail_count", "consecutive_fails", "consecutive_oks"})
    if (!e.contains(k)) e[k] = 0;
  if (success) {
    e["success_count"] = plus_one(e["success_count"], "success_count");
    e["consecutive_fails"] = 0;
    e["consecutive_oks"] = plus_one(e["consecutive_oks"], "consecutive_oks");
    e["strategy_rank"] = strategy_rank;
    Record trusted = e.contains("trusted") ? e["trusted"] : Record();
    if (as_number(e["consecutive_oks"], "consecutive_oks") >= _PROMOTE_THRESHOLD && !core::truthy(trusted)) {
      e["trusted"] = true;
      e["promoted_ts"] = utc_now_iso();
    }
  } else {
    e["fail_count"] = plus_one(e["fail_count"], "fail_count");
    e["consecutive_fails"] = plus_one(e["consecutive_fails"], "consecutive_fails");
    e["consecutive_oks"] = 0;
    if (e.contains("trusted") && core::truthy(e["trusted"])) e["trusted"] = false;
  }
  double s = as_number(e["success_count"], "success_count");
  double f = as_number(e["fail_count"], "fail_count");
  e["confidence"] = (s + f) == 0 ? 0.0 : round_places(s / (s + f), 3);
  e["last_used"] = utc_now_iso();
  if (as_number(e["consecutive_fails"], "consecutive_fails") >= _SELECTOR_EVICT_FAILS)
    cur.erase(key);
  else
    cur[key] = e;
  return cur;
}

}  // namespace

Record record_heal(const std::string& intent_key, const std::string& fingerprint, const Record& strategy_rank,
                   bool success, double lock_timeout) {
  MENDREL_FRAME();
  std::string key = _registry_key(intent_key, fingerprint);
  return persist_selectors([&](Record cur) { return _mut(std::move(cur), key, strategy_rank, success); },
                           lock_timeout);
}

}  // namespace zv::mendrel
