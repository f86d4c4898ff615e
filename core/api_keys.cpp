/*
 * Builds one map of keys from layered sources and picks the Anthropic or Gemini key out of it. The
 * map starts with the paired owner's account-wide keys, is overlaid with the owner's keys for this
 * device and, when another user submitted the run, with that user's keys for this device. Both
 * resolvers fall back to the environment; the Anthropic one also has a command-line key and a
 * short cache in front. State lives in process-wide records, each with its own lock. The order
 * matters: bind the submitter, read the keys, then capture the attribution, which relies on what
 * the read recorded.
 */
#include "core/api_keys.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "core/api_keys_env.hpp"
#include "core/cloud_hooks.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/text.hpp"

namespace zv::core {

SharedRecord<ResolvedKeyCache> _RESOLVED_KEY_CACHE;
SharedRecord<RunAnthropicAttr> _RUN_ANTHROPIC_ATTR;
SharedRecord<RunSubmitter> _RUN_SUBMITTER;
SharedRecord<DeviceKeyOverrideMemo> _DEVICE_KEY_OVERRIDE_MEMO;
// In both override memos, `fields` without a value means no read has been recorded yet, while an
// empty list means a read found no override. The logging in _read_firestore_api_keys depends on
// that difference.
SharedRecord<SharerKeyOverrideMemo> _SHARER_KEY_OVERRIDE_MEMO;
SharedRecord<SharerPrefsCache> _SHARER_PREFS_CACHE;
SharedRecord<std::optional<std::string>> _CLI_API_KEY;

namespace {

// Wall-clock seconds since the epoch, the time base of the `ts` stamps in both caches.
double now_s() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A key value that counts: a string with content besides white space, trimmed.
std::optional<std::string> key_value(const Record& v) {
  // A number, map or blank string counts as no key, so such a value in an upper layer never hides
  // a good key in a lower one.
  if (!v.is_string()) return std::nullopt;
  std::string s = strip(v.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  return s;
}

const Record& null_record() {
  static const Record null;
  return null;
}

// The result refers into `obj` or to the static null, so `obj` must outlive it. A missing field
// and a parent that is no object both read as null, which lets lookups be chained without checks.
const Record& member(const Record& obj, const std::string& name) {
  if (!obj.is_object()) return null_record();
  auto it = obj.find(name);
  return it == obj.end() ? null_record() : *it;
}

// A field that holds a map, with a falsy value read as an empty map; anything else fails the
// read it is part of.
Record map_field(const Record& obj, const std::string& name, const char* what) {
  const Record& v = member(obj, name);
  if (!truthy(v)) return Record::object();
  // Inside _read_firestore_api_keys this throw ends the whole read: the failure flag is set and
  // the caller gets an empty map.
  if (!v.is_object()) throw std::invalid_argument(std::string(what) + " is not a map");
  return v;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::string device_label(const std::optional<std::string>& did) {
  return did ? *did : std::string("none");
}

std::string prefs_path(const std::string& uid) { return "users/" + uid + "/settings/prefs"; }

std::optional<Record> read_prefs(const std::string& uid) {
  auto hooks = cloud_hooks();
  // An unset hook counts as not connected. Throwing keeps that apart from an empty result, which
  // callers take to mean that there is no document.
  if (!hooks.get_document || !hooks.firestore_connected || !hooks.firestore_connected())
    throw std::runtime_error("Firestore client is not connected");
  return hooks.get_document(prefs_path(uid));
}

}  // namespace

void _bind_cli_api_key(const std::optional<std::string>& key) {
  std::optional<std::string> bound;
  if (key) {
    std::string t = strip(*key);
    if (!t.empty()) bound = std::move(t);
  }
  // Stored even when nothing usable was given, so a null or blank key removes an earlier binding.
  _CLI_API_KEY.set(std::move(bound));
}

// The default `ts` of 0.0 lies far more than either lifetime in the past, so the entry is stale at
// once and is not taken for a fresh miss.
void _reset_resolved_key_cache() { _RESOLVED_KEY_CACHE.set(ResolvedKeyCache{}); }

// --- Web-app keys ---------------------------------------------------------------------------

KeyMap _overlay_device_keys(const Record& keys, const std::optional<std::string>& device_id) {
  KeyMap flat;
  if (keys.is_null()) return flat;
  if (!keys.is_object()) throw std::invalid_argument("apiKeys is not a map");
  for (const auto& [field, value] : keys.items()) {
    // The nested per-device map is not a provider field; it is applied below, after the
    // account-wide keys, so that its values win.
    if (field == "byDevice") continue;
    if (auto v = key_value(value)) flat[field] = *v;
  }
  const Record& by_device = member(keys, "byDevice");
  if (!device_id || device_id->empty() || !by_device.is_object()) return flat;
  const Record& entry = member(by_device, *device_id);
  if (!entry.is_object()) return flat;
  // With anthropic "A" account-wide and " B " under device d1, d1 gets "B" and any other device
  // gets "A". A blank entry for d1 would leave "A" in place.
  for (const auto& [field, value] : entry.items())
    if (auto v = key_value(value)) flat[field] = *v;
  return flat;
}

std::pair<KeyMap, std::vector<std::string>> _overlay_submitter_keys(
    const KeyMap& merged, const Record& submitter_keys,
    const std::optional<std::string>& device_id) {
  KeyMap out = merged;
  std::vector<std::string> overridden;
  if (!submitter_keys.is_null() && !submitter_keys.is_object())
    throw std::invalid_argument("submitter apiKeys is not a map");
  // Only the entry for this device is looked at. The submitter's account-wide keys are not used,
  // and without a device id or an entry `merged` comes back unchanged.
  const Record& by_device = member(submitter_keys, "byDevice");
  if (!device_id || device_id->empty() || !by_device.is_object()) return {out, overridden};
  const Record& entry = member(by_device, *device_id);
  if (!entry.is_object()) return {out, overridden};
  // The fixed list limits what a submitter can replace; other fields in the entry are ignored and
  // keep the owner's value.
  for (std::string_view f : _SHARER_OVERRIDABLE_FIELDS) {
    const std::string field(f);
    if (auto v = key_value(member(entry, field))) {
      out[field] = *v;
      overridden.push_back(field);
    }
  }
  // The caller compares this list with the one it remembered, so the order must be stable or an
  // unchanged set would be logged as a change.
  std::sort(overridden.begin(), overridden.end());
  return {out, overridden};
}

Record _read_submitter_prefs_keys(const std::string& submitter_uid) {
  const double now = now_s();
  SharerPrefsCache cached = _SHARER_PREFS_CACHE.get();
  // The cache holds a single submitter, so the uid has to match as well as the age: an entry
  // stored at 100 serves until just before 130.
  if (cached.uid && *cached.uid == submitter_uid && now - cached.ts < _SHARER_PREFS_TTL) {
    if (cached.keys && truthy(*cached.keys)) return *cached.keys;
    return Record::object();
  }
  Record keys = Record::object();
  try {
    if (auto doc = read_prefs(submitter_uid)) {
      const Record& api = member(*doc, "apiKeys");
      // Copied because `api` refers into `doc`, which ends with this block. A truthy value that is
      // no map passes through here and is rejected by _overlay_submitter_keys.
      if (truthy(api)) keys = api;
    }
  } catch (const std::exception& e) {
    log(std::string(
            "[_read_firestore_api_keys] sharer prefs read failed (non-fatal, owner-chain fallback): ") +
            e.what(),
        "WARN");
    keys = Record::object();
  } catch (...) {
    log("[_read_firestore_api_keys] sharer prefs read failed (non-fatal, owner-chain fallback): unknown error",
        "WARN");
    keys = Record::object();
  }
  // Failures are stored as an empty map too, so a broken read is not repeated on each key lookup.
  // The age counts from before the read, since `now` was taken at the top.
  _SHARER_PREFS_CACHE.set(SharerPrefsCache{submitter_uid, keys, now});
  return keys;
}

namespace {
// Describes the latest account read in the process, whichever resolver started it.
std::atomic<bool> g_account_read_failed{false};
}  // namespace

bool _account_key_read_failed() { return g_account_read_failed.load(); }

KeyMap _read_firestore_api_keys() {
  // Cleared first, so that the early returns for an unpaired device, a lost connection or a
  // missing document do not count as failures.
  g_account_read_failed = false;
  try {
    auto uid = load_paired_uid();
    if (!uid) return {};
    // Asked before read_prefs, which throws when there is no connection; here that case ends
    // quietly with an empty map and the flag still false.
    if (!firestore_connected()) return {};
    auto doc = read_prefs(*uid);
    if (!doc) return {};
    Record keys = map_field(*doc, "apiKeys", "apiKeys");
    auto did = load_device_id();
    KeyMap merged = _overlay_device_keys(keys, did);

    // Which of this device's own fields are in force, logged when that set changes.
    std::vector<std::string> dev_fields;
    if (did) {
      // Stricter than the overlay above, which ignores a `byDevice` of the wrong type: with a
      // device id, a truthy value that is no map fails the whole read.
      Record by_device = map_field(keys, "byDevice", "apiKeys.byDevice");
      const Record& dev = member(by_device, *did);
      if (dev.is_object())
        for (const auto& [field, value] : dev.items())
          if (key_value(value)) dev_fields.push_back(field);
      std::sort(dev_fields.begin(), dev_fields.end());
    }
    auto prev_dev = _DEVICE_KEY_OVERRIDE_MEMO.get().fields;
    // Keys are read often, so a message is tied to a change of the set. A first read that finds no
    // device fields stores the empty list and logs nothing.
    if (!prev_dev || *prev_dev != dev_fields) {
      _DEVICE_KEY_OVERRIDE_MEMO.set(DeviceKeyOverrideMemo{dev_fields});
      if (!dev_fields.empty()) {
        log("[_read_firestore_api_keys] device-scoped key override active for " +
                joined(dev_fields) + " (device " + device_label(did) + ")",
            "INFO");
      } else if (prev_dev && !prev_dev->empty()) {
        log("[_read_firestore_api_keys] device-scoped key override cleared \u2014 account-wide/local fallback (device " +
                device_label(did) + ")",
            "INFO");
      }
    }

    // A sharer's run: the submitter's own keys for this device.
    std::optional<std::string> submitter = _RUN_SUBMITTER.get().uid;
    std::vector<std::string> s_fields;
    // When the submitter is the owner, the device's keys are already in `merged` and no second
    // document is read.
    if (submitter && !submitter->empty() && *submitter != *uid) {
      try {
        Record s_keys = _read_submitter_prefs_keys(*submitter);
        // `merged` is replaced only after the overlay has succeeded. If it throws, the owner's
        // keys stay in force and the account read still counts as good.
        auto [over, fields] = _overlay_submitter_keys(merged, s_keys, did);
        merged = std::move(over);
        s_fields = std::move(fields);
      } catch (...) {
        s_fields.clear();
      }
    }
    SharerKeyOverrideMemo memo = _SHARER_KEY_OVERRIDE_MEMO.get();
    if (!memo.fields || *memo.fields != s_fields || memo.uid != submitter) {
      auto prev = memo.fields;
      // More than a guard against repeated log lines: _capture_anthropic_attribution reads these
      // fields to tell whose key the run uses.
      _SHARER_KEY_OVERRIDE_MEMO.set(SharerKeyOverrideMemo{s_fields, submitter});
      if (!s_fields.empty()) {
        log("[_read_firestore_api_keys] sharer key override active for " + joined(s_fields) +
                " (device " + device_label(did) + ")",
            "INFO");
      } else if (prev && !prev->empty()) {
        log("[_read_firestore_api_keys] sharer key override cleared \u2014 computer owner's keys (device " +
                device_label(did) + ")",
            "INFO");
      }
    }
    return merged;
  } catch (const std::exception& e) {
    g_account_read_failed = true;
    log(std::string("[_read_firestore_api_keys] read failed (non-fatal): ") + e.what(), "WARN");
  } catch (...) {
    g_account_read_failed = true;
    log("[_read_firestore_api_keys] read failed (non-fatal): unknown error", "WARN");
  }
  return {};
}

// --- Resolution -----------------------------------------------------------------------------

std::optional<std::string> resolve_api_key(const std::optional<std::string>& cli_key) {
  try {
    // Applies to this call alone: the key is neither bound nor cached, so later calls without an
    // argument do not see it.
    if (cli_key && !cli_key->empty()) {
      log("[resolve_api_key] using --api-key CLI argument", "INFO");
      return cli_key;
    }
    // The command line's key is the run's for every check, whoever asks.
    if (auto bound = _CLI_API_KEY.get(); bound && !bound->empty()) return bound;
    const double now = now_s();
    ResolvedKeyCache cached = _RESOLVED_KEY_CACHE.get();
    // A miss stored at 100 is served until just before 105, a key until just before 160. The short
    // life of a miss lets a newly added key be found soon.
    const double ttl = cached.key ? _RESOLVED_KEY_TTL : _RESOLVED_KEY_NONE_TTL;
    // May return no value: a fresh miss answers without asking any source again.
    if (now - cached.ts < ttl) return cached.key;

    KeyMap fs_keys = _read_firestore_api_keys();
    if (auto it = fs_keys.find("anthropic"); it != fs_keys.end() && !it->second.empty()) {
      log("[resolve_api_key] using apiKeys.anthropic from Firestore (Account page)", "INFO");
      // Stamped with a new time rather than `now`, so a slow account read does not use up part of
      // the key's lifetime.
      _RESOLVED_KEY_CACHE.set(ResolvedKeyCache{it->second, now_s()});
      return it->second;
    }
    // Comes before the process environment, so a user-scope value wins over a different one
    // inherited from the shell.
    if (std::string user = _read_user_scope_env("ANTHROPIC_API_KEY"); !user.empty()) {
      _RESOLVED_KEY_CACHE.set(ResolvedKeyCache{user, now_s()});
      return user;
    }
    const char* env = std::getenv("ANTHROPIC_API_KEY");
    std::string key = env ? strip(env) : std::string();
    if (!key.empty()) {
      log("[resolve_api_key] using ANTHROPIC_API_KEY from shell env (no User-scope / Firestore key)",
          "INFO");
      _RESOLVED_KEY_CACHE.set(ResolvedKeyCache{key, now_s()});
      return key;
    }
    // Reached only when every source was asked and had nothing. An exception skips this line, so
    // the next call tries the sources again.
    _RESOLVED_KEY_CACHE.set(ResolvedKeyCache{std::nullopt, now_s()});
  } catch (...) {
  }
  return std::nullopt;
}

std::string resolve_gemini_api_key() {
  try {
    // Runs on each call, and has the same side effects as an Anthropic lookup: it updates the
    // failure flag and the override memos.
    KeyMap fs_keys = _read_firestore_api_keys();
    if (auto it = fs_keys.find("gemini"); it != fs_keys.end() && !it->second.empty())
      return it->second;
    if (std::string user = _read_user_scope_env("GEMINI_API_KEY"); !user.empty()) return user;
    const char* env = std::getenv("GEMINI_API_KEY");
    return env ? strip(env) : std::string();
  } catch (...) {
  }
  return {};
}

void _set_run_submitter(const std::optional<std::string>& uid) {
  std::optional<std::string> bound;
  if (uid) {
    std::string t = strip(*uid);
    if (!t.empty()) bound = std::move(t);
  }
  // Binding the same submitter again is a no-op, which keeps the caches and the attribution
  // snapshot of the run.
  if (bound == _RUN_SUBMITTER.get().uid) return;
  _RUN_SUBMITTER.set(RunSubmitter{bound});
  // The records below were worked out for the previous submitter. Left alone, the cached key could
  // serve the new run for up to 60 seconds.
  _RESOLVED_KEY_CACHE.set(ResolvedKeyCache{});
  _SHARER_KEY_OVERRIDE_MEMO.set(SharerKeyOverrideMemo{});
  _SHARER_PREFS_CACHE.set(SharerPrefsCache{});
  // Clears `captured` as well, so the next capture takes a new snapshot.
  _RUN_ANTHROPIC_ATTR.set(RunAnthropicAttr{});
}

void _capture_anthropic_attribution() {
  // The first snapshot holds until the submitter changes, even if a later read finds other keys.
  if (_RUN_ANTHROPIC_ATTR.get().captured) return;
  auto submitter = _RUN_SUBMITTER.get().uid;
  // Filled by _read_firestore_api_keys, so a key read must come between binding the submitter and
  // this call; an unfilled memo counts as no override.
  auto fields = _SHARER_KEY_OVERRIDE_MEMO.get().fields.value_or(std::vector<std::string>{});
  bool is_sharers = submitter && !submitter->empty() &&
                    std::find(fields.begin(), fields.end(), "anthropic") != fields.end();
  _RUN_ANTHROPIC_ATTR.set(RunAnthropicAttr{is_sharers, true});
}

bool _is_sharer_run() {
  try {
    auto submitter = _RUN_SUBMITTER.get().uid;
    if (!submitter || submitter->empty()) return false;
    auto owner = load_paired_uid();
    // A bound submitter on a device with no paired owner also counts as a sharer's run.
    return !owner || *owner != *submitter;
  } catch (...) {
    return false;
  }
}

bool _anthropic_key_is_sharers() { return _RUN_ANTHROPIC_ATTR.get().is_sharers; }

std::string _anthropic_key_card_copy(std::string_view kind, std::string_view label) {
  // A sharer whose own key is in use gets the same wording as the owner, because "your key" is
  // then true for both.
  const bool owners_key_for_sharer = _is_sharer_run() && !_anthropic_key_is_sharers();
  const std::string l(label);
  if (owners_key_for_sharer) {
    const std::string add =
        " You can add your own key for this computer in Account \u2192 API Config, then Retry.";
    if (kind == "rate_limit")
      return "The computer owner's Anthropic API key hit its rate limit." + add;
    if (kind == "cap") return "The computer owner's Anthropic API key hit its usage cap." + add;
    if (kind == "invalid")
      return "The computer owner's Anthropic API key is invalid or expired." + add;
    if (kind == "probe")
      return "The run can't start \u2014 the computer owner's Anthropic API key looks rate-limited, invalid, or over "
             "its cap." +
             add;
    if (kind == "login_walk")
      return "Can't verify your " + l +
             " login right now \u2014 the computer owner's Anthropic API key looks rate-limited, invalid, or over its "
             "limit." +
             add;
    if (kind == "missing")
      return "This computer has no Anthropic API key. Add your own for this computer in Account \u2192 API Config (or "
             "ask the owner to add one), then Retry.";
  } else {
    if (kind == "rate_limit")
      return "Your Anthropic API key hit its rate limit. Switch to another key in Account \u2192 API Config, then "
             "Retry.";
    if (kind == "cap")
      return "Your Anthropic API key hit its usage cap. Switch to another key in Account \u2192 API Config (or raise "
             "the cap in the Anthropic console), then Retry.";
    if (kind == "invalid")
      return "Your Anthropic API key is invalid or expired. Paste a working key in Account \u2192 API Config, then "
             "Retry.";
    if (kind == "probe")
      return "The run can't start \u2014 your Anthropic API key looks rate-limited, invalid, or over its cap. Update "
             "or switch it in Account \u2192 API Config, then Retry.";
    if (kind == "login_walk")
      return "Can't verify your " + l +
             " login right now \u2014 your Anthropic API key looks rate-limited, invalid, or over its limit. Update or "
             "switch it in Account \u2192 API Config, then Retry.";
    if (kind == "missing")
      return "The run needs an Anthropic API key to start. Add it in Account \u2192 API Config, then Retry.";
  }
  // Both branches fall through to here for an unknown `kind`, so a new kind needs a text in each
  // of them.
  throw std::out_of_range("unknown Anthropic key card kind: " + std::string(kind));
}

}  // namespace zv::core
