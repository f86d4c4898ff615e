// The keys of the model clients: the web app's keys (account-wide, per device, and a
// submitter's own per-device keys on a shared device), the Anthropic and Gemini resolvers
// (command line, web app, environment) with the Anthropic key's short cache, the binding of a
// run's submitter and the wording of the Anthropic-key error cards.
//
// Key values are never logged; the log names fields, sources and devices only.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record.hpp"

namespace zv::core {

// A process-wide record shared by the threads that resolve keys: every read is a whole copy
// and every write replaces the whole record.
template <class T>
class SharedRecord {
 public:
  SharedRecord() = default;
  explicit SharedRecord(T initial) : value_(std::move(initial)) {}
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// Provider field name -> trimmed, non-empty key.
using KeyMap = std::map<std::string, std::string>;

struct ResolvedKeyCache {
  std::optional<std::string> key;  // no value: a cached miss
  double ts = 0.0;                 // epoch seconds when stored
};
struct RunAnthropicAttr {
  bool is_sharers = false;
  bool captured = false;
};
struct RunSubmitter {
  std::optional<std::string> uid;
};
struct DeviceKeyOverrideMemo {
  std::optional<std::vector<std::string>> fields;
};
struct SharerKeyOverrideMemo {
  std::optional<std::vector<std::string>> fields;
  std::optional<std::string> uid;
};
struct SharerPrefsCache {
  std::optional<std::string> uid;
  std::optional<Record> keys;  // the submitter's raw apiKeys map
  double ts = 0.0;
};

extern SharedRecord<ResolvedKeyCache> _RESOLVED_KEY_CACHE;
inline constexpr double _RESOLVED_KEY_TTL = 60.0;
inline constexpr double _RESOLVED_KEY_NONE_TTL = 5.0;
extern SharedRecord<RunAnthropicAttr> _RUN_ANTHROPIC_ATTR;
extern SharedRecord<RunSubmitter> _RUN_SUBMITTER;
extern SharedRecord<DeviceKeyOverrideMemo> _DEVICE_KEY_OVERRIDE_MEMO;
extern SharedRecord<SharerKeyOverrideMemo> _SHARER_KEY_OVERRIDE_MEMO;
inline constexpr std::array<std::string_view, 2> _SHARER_OVERRIDABLE_FIELDS = {"anthropic",
                                                                               "gemini"};
extern SharedRecord<SharerPrefsCache> _SHARER_PREFS_CACHE;
inline constexpr double _SHARER_PREFS_TTL = 30.0;

// Sets `_RESOLVED_KEY_CACHE` back to {no key, 0.0}, so that the next resolution looks again
// (after pairing, unpairing and the legacy-key migration changed keys).
void _reset_resolved_key_cache();

// --- Web-app keys ---------------------------------------------------------------------------

// The owner's account-wide keys with the owner's per-device keys for `device_id` over them.
// `keys` is an apiKeys map or null. Throws std::invalid_argument when `keys` is present but
// no map.
KeyMap _overlay_device_keys(const Record& keys, const std::optional<std::string>& device_id);

// `merged` with the submitter's per-device `anthropic` and `gemini` for `device_id` over it,
// and the sorted names of the fields it overrode. `submitter_keys` is a raw apiKeys map or null.
std::pair<KeyMap, std::vector<std::string>> _overlay_submitter_keys(
    const KeyMap& merged, const Record& submitter_keys,
    const std::optional<std::string>& device_id);

// The submitter's raw apiKeys map (cached 30 s for one submitter, a failed read too), or an
// empty map. Never throws.
Record _read_submitter_prefs_keys(const std::string& submitter_uid);

// The key map of this device's run: the owner's account-wide keys, the owner's per-device
// keys and, for a sharer's run, the submitter's per-device keys. Empty when unpaired,
// Firestore is down, the owner's document is missing or the read fails. Never throws.
KeyMap _read_firestore_api_keys();
// Whether the last of those reads failed (a paired device whose account could not be read).
bool _account_key_read_failed();

// --- Resolution -----------------------------------------------------------------------------

// Binds the `--api-key` of a command-line run (trimmed; empty binds none): every resolution
// after it in the process that is given no key of its own answers with it.
void _bind_cli_api_key(const std::optional<std::string>& key);

// The Anthropic key: a non-empty `cli_key` as is; else the bound `--api-key`; else the cached
// result while fresh (60 s for a key, 5 s for a miss); else the web app's, then ANTHROPIC_API_KEY.
// No value when no source has one. Never throws.
std::optional<std::string> resolve_api_key(
    const std::optional<std::string>& cli_key = std::nullopt);

// The Gemini key: the web app's, then GEMINI_API_KEY; "" when neither has one. No cache.
std::string resolve_gemini_api_key();

// Binds the current run's submitter (trimmed; empty binds none). A change of submitter resets
// the key cache, the sharer memo, the sharer prefs cache and the attribution snapshot.
void _set_run_submitter(const std::optional<std::string>& uid);

// Takes the snapshot of whether the run's Anthropic key is the submitter's own, once per
// submitter binding.
void _capture_anthropic_attribution();

// True when the bound submitter is set and is not the paired owner; false on any failure.
bool _is_sharer_run();

bool _anthropic_key_is_sharers();

// The wording of an Anthropic-key error card: `kind` is one of "rate_limit", "cap",
// "invalid", "probe", "login_walk" (with the platform's `label`) and "missing". Throws
// std::out_of_range for any other kind.
std::string _anthropic_key_card_copy(std::string_view kind, std::string_view label = "");

}  // namespace zv::core
