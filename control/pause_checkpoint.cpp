/*
 * Saves, loads and deletes the run's pause record as one JSON file in the run folder. Saving
 * merges the `_runtime` snapshot with the caller's fields, turns the result into text and writes
 * it. Loading hands back the parsed value without checking its fields, so a caller must expect
 * absent ones.
 */
#include "control/pause_checkpoint.hpp"

#include <stdexcept>

#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/log_text.hpp"
#include "core/timestamps.hpp"

namespace zv::control {

namespace fs = std::filesystem;

namespace {

fs::path checkpoint_path(const fs::path& queue_dir) { return queue_dir / PAUSE_CHECKPOINT_FILE; }

// The checkpoint's text: 2-space indentation, non-ASCII escaped. Text that is not valid
// UTF-8 has no JSON form: the strict writer refuses it before anything is written.
std::string serialise(const Record& obj) {
  (void)obj.dump(-1, ' ', true, Record::error_handler_t::strict);
  return core::dumps_indented(obj, 2);
}

std::string agent_list(const Record& statuses) {
  Record keys = Record::array();
  if (statuses.is_object())
    for (const auto& [k, v] : statuses.items()) keys.push_back(k);
  return core::item_form(keys);
}

// The test comes first because indexing a const Record with an absent key is undefined behaviour
// in the JSON library.
Record member_or_null(const Record& obj, const char* key) {
  return obj.contains(key) ? obj[key] : Record();
}

}  // namespace

void save_pause_checkpoint(const fs::path& queue_dir, const Record& extra) {
  if (queue_dir.empty()) return;
  Record ckpt = _runtime.snapshot();
  ckpt["timestamp"] = core::local_isoformat_now();
  ckpt["paused"] = true;
  // A null or empty `extra` adds nothing. The type check throws outside the try block below, so a
  // wrong argument reaches the caller instead of ending as a WARN line.
  if (core::truthy(extra)) {
    if (!extra.is_object())
      throw std::invalid_argument("pause checkpoint extra fields must be a map, not " +
                                  std::string(extra.type_name()));
    // Running last, this lets `extra` replace snapshot fields and also `timestamp` and `paused`.
    for (const auto& [k, v] : extra.items()) ckpt[k] = v;
  }
  try {
    const std::string text = serialise(ckpt);
    core::write_file_in_place(checkpoint_path(queue_dir), text);
    core::log(
        "[pause] Checkpoint written — phase=" + core::plain_form(member_or_null(ckpt, "phase")) +
        " sub_state=" + core::plain_form(member_or_null(ckpt, "sub_state")) +
        " agents=" + agent_list(member_or_null(ckpt, "agent_statuses")));
  } catch (const std::exception& e) {
    core::log(std::string("[pause] Checkpoint write failed: ") + e.what(), "WARN");
  }
}

std::optional<Record> load_pause_checkpoint(const fs::path& queue_dir) {
  if (queue_dir.empty()) return std::nullopt;
  const fs::path path = checkpoint_path(queue_dir);
  if (!fs::exists(path)) return std::nullopt;
  try {
    auto text = core::read_file(path);
    if (!text) return std::nullopt;
    return core::parse_record(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void clear_pause_checkpoint(const fs::path& queue_dir) {
  if (queue_dir.empty()) return;
  const fs::path path = checkpoint_path(queue_dir);
  if (!fs::exists(path)) return;
  std::error_code ec;
  // The error_code form reports a failed delete through `ec` instead of throwing.
  fs::remove(path, ec);
}

}  // namespace zv::control
