/*
 * Reads, merges and rewrites the JSON and text files of a run's folder. The configuration passes
 * through layers in `reload_config`: the disk, pending updates, the remote overlay, and last
 * `derive_config_values`, which turns the merged map into typed values. The context functions move
 * the user's text between three files: in flight, held and delivered. A move writes the
 * destination before it removes the source, so a stop in between can leave a text twice but does
 * not lose it. Configuration and feedback reads fall back on a bad file, while the delivery record
 * raises.
 */
#include "run/run_files.hpp"

#include <stdexcept>
#include <utility>

#include "cloud/connection.hpp"
#include "cloud/research_doc.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/record.hpp"
#include "run/checkpoint.hpp"

namespace zv::run {

namespace fs = std::filesystem;

namespace {

// The agents the overlay may turn off; a remote entry under another key is ignored.
constexpr const char* AGENT_KEYS[] = {"chatgpt", "gemini", "claude"};

bool is_podcast_length(const Record& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s == "short" || s == "default" || s == "long";
}

// The phase numbers of a stored list: integers, and floats cut to integers.
std::set<int> phase_set(const Record& list, bool strict) {
  // A null list gives the empty set and any other non-list raises, whatever `strict` says.
  // `strict` decides only about entries that are not numbers: they raise for the stored
  // configuration and are dropped for the remote one. A float loses its fraction, so 2.9 counts as
  // phase 2.
  std::set<int> out;
  if (list.is_null()) return out;
  if (!list.is_array()) throw std::runtime_error("skipPhases is not a list");
  for (const auto& v : list) {
    if (v.is_number_integer() || v.is_number_unsigned())
      out.insert(v.get<int>());
    else if (v.is_number_float())
      out.insert(static_cast<int>(v.get<double>()));
    else if (strict)
      throw std::runtime_error("skipPhases holds " + core::dumps(v) + ", not a phase number");
  }
  return out;
}

std::string numbers_text(const std::set<int>& s) {
  std::string out = "[";
  // The opening bracket makes the size 1, so a longer text means a number is already there: {1, 3}
  // gives "[1, 3]".
  for (int n : s) out += (out.size() > 1 ? ", " : "") + std::to_string(n);
  return out + "]";
}

Record default_agents() { return Record{{"chatgpt", true}, {"gemini", true}, {"claude", true}}; }

// An absent key counts as on, so a configuration written without the key keeps the feature.
bool value_or_true(const Record& cfg, const char* key) {
  return cfg.contains(key) ? core::truthy(cfg[key]) : true;
}

// A JSON object file; none when it is missing, unreadable or not an object.
std::optional<Record> read_object(const fs::path& path) {
  // The three failures look alike to the caller. `update_delivery` does its own reading because it
  // has to tell a missing file from a damaged one.
  auto text = core::read_file(path);
  if (!text) return std::nullopt;
  auto parsed = core::parse_record(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// A failed write raises from here; `reload_config` and `clear_feedback` swallow it,
// `update_delivery` passes it on.
void write_object(const fs::path& path, const Record& value) {
  core::write_file_atomic(path, core::dumps_indented(value, 2));
}

// Lays the research document's `pipelineConfig` over `cfg`: it adds skipped phases, turns
// agents, video and e-mail off and sets the audio length, never anything back on.
void apply_overlay(Record& cfg, const Record& overlay) {
  // `skippedPhases` wins whenever it is present: if it is not a list, `skipPhases` is not tried in
  // its place.
  const Record* raw = nullptr;
  if (overlay.contains("skippedPhases"))
    raw = &overlay["skippedPhases"];
  else if (overlay.contains("skipPhases"))
    raw = &overlay["skipPhases"];
  if (raw && raw->is_array()) {
    std::set<int> current = phase_set(cfg.contains("skipPhases") ? cfg["skipPhases"] : Record(), true);
    std::set<int> remote = phase_set(*raw, false);
    std::set<int> added;
    for (int n : remote)
      if (!current.count(n)) added.insert(n);
    // The stored list is rewritten only when the remote one brings something new. With [4] on disk
    // and [3, 4] remote, `added` is {3} and the list becomes [3, 4]; with [3, 4] on disk and [4]
    // remote nothing changes, so phase 3 stays skipped.
    if (!added.empty()) {
      core::log("[config-overlay] FS adds skip phases " + numbers_text(added) + " (disk had " +
                    numbers_text(current) + ")",
                "WARN");
      std::set<int> all = current;
      all.insert(remote.begin(), remote.end());
      Record list = Record::array();
      for (int n : all) list.push_back(n);
      cfg["skipPhases"] = std::move(list);
    }
  }
  if (overlay.contains("agents") && overlay["agents"].is_object() && !overlay["agents"].empty()) {
    const Record& ov = overlay["agents"];
    Record agents = cfg.contains("agents") && cfg["agents"].is_object() ? cfg["agents"] : Record::object();
    for (const char* key : AGENT_KEYS) {
      // Only a value that is present, not null and falsy turns an agent off; a remote true is
      // passed over, which keeps an agent the disk has off from coming back.
      if (!ov.contains(key) || ov[key].is_null() || core::truthy(ov[key])) continue;
      const bool already_off = agents.contains(key) && !agents[key].is_null() && !core::truthy(agents[key]);
      if (already_off) continue;
      core::log(std::string("[config-overlay] FS agents.") + key + "=false overrides disk", "WARN");
      agents[key] = false;
    }
    cfg["agents"] = std::move(agents);
  }
  for (const char* key : {"videoEnabled", "emailEnabled"}) {
    if (!overlay.contains(key) || overlay[key].is_null() || core::truthy(overlay[key])) continue;
    // A key the disk lacks counts as on here, so the remote false is still written for it.
    if (!value_or_true(cfg, key)) continue;
    core::log(std::string("[config-overlay] FS ") + key + "=false overrides", "WARN");
    cfg[key] = false;
  }
  if (overlay.contains("podcastLength") && is_podcast_length(overlay["podcastLength"])) {
    const Record& want = overlay["podcastLength"];
    const bool stored = cfg.contains("podcastLength");
    // Unlike the switches above, the length may change in either direction, from "short" to "long"
    // as well; an unknown remote length never gets this far.
    if (!stored || cfg["podcastLength"] != want) {
      std::string was = !stored ? "None"
                        : cfg["podcastLength"].is_string() ? cfg["podcastLength"].get<std::string>()
                                                           : core::dumps(cfg["podcastLength"]);
      core::log("[config-overlay] FS podcastLength=" + want.get<std::string>() + " overrides disk=" + was,
                "WARN");
      cfg["podcastLength"] = want;
    }
  }
}

// Matches on the error's text and decides only how the failure is logged: a refusal goes out as
// DEBUG, anything else as WARN. The run continues on the stored configuration in both cases.
bool is_refusal(const std::string& text) {
  return text.find("403") != std::string::npos || text.find("PERMISSION_DENIED") != std::string::npos ||
         text.find("Missing or insufficient permissions") != std::string::npos;
}

}  // namespace

RunConfigValues derive_config_values(const Record& cfg) {
  RunConfigValues v;
  v.skip_phases = phase_set(cfg.contains("skipPhases") ? cfg["skipPhases"] : Record(), true);
  if (!cfg.contains("agents") || cfg["agents"].is_null())
    v.agents_cfg = default_agents();
  else if (cfg["agents"].is_object())
    v.agents_cfg = cfg["agents"];
  else
    throw std::runtime_error("agents is not a map");
  v.video_enabled = value_or_true(cfg, "videoEnabled");
  v.email_enabled = value_or_true(cfg, "emailEnabled");
  // An unknown or mistyped length falls back to "long" without raising, unlike `skipPhases` and
  // `agents`.
  v.podcast_length = cfg.contains("podcastLength") && is_podcast_length(cfg["podcastLength"])
                         ? cfg["podcastLength"].get<std::string>()
                         : "long";
  // Skipping phase 3 takes phase 4 with it: {3} becomes {3, 4}. This changes the derived values
  // only, not the configuration map.
  if (v.skip_phases.count(3)) v.skip_phases.insert(4);
  // With phases 1 and 2 both to run, at least one agent must be on. If all three are false,
  // ChatGPT is turned on; if phase 2 is skipped as well, they stay off.
  if (!v.skip_phases.count(1) && !v.skip_phases.count(2)) {
    bool any_on = false;
    for (const auto& [key, on] : v.agents_cfg.items()) any_on = any_on || core::truthy(on);
    if (!any_on) {
      core::log("Config: brief on with 0 agents (not explicit skip) — auto-enabling ChatGPT", "WARN");
      v.agents_cfg["chatgpt"] = true;
    }
  }
  v.skip_init_verify_cfg = value_or_true(cfg, "skipInitVerify");
  return v;
}

asio::awaitable<RunConfigValues> reload_config(const fs::path& queue_dir, Record& pipeline_config) {
  const fs::path config_path = queue_dir / "config.json";
  if (fs::exists(config_path))
    if (auto on_disk = read_object(config_path)) pipeline_config = std::move(*on_disk);
  // The merges below index by key, so the value has to be a map from here on.
  if (!pipeline_config.is_object()) pipeline_config = Record::object();

  Record updates = control::_controls.pop_config_updates();
  if (updates.is_object() && !updates.empty()) {
    // The merge is shallow: an update of `agents` replaces the whole stored map, not single agents
    // in it.
    for (auto it = updates.begin(); it != updates.end(); ++it) pipeline_config[it.key()] = it.value();
    try {
      write_object(config_path, pipeline_config);
    } catch (const std::exception&) {
      // The merged map serves this run from memory.
    }
  }

  auto db = cloud::_firebase_db.load();
  const auto id = cloud::current_run_identity();
  // Without a client or a run identity the overlay is skipped and the configuration stands as
  // merged so far.
  if (db && id.set()) {
    try {
      // The lambda owns its copies of the client and the path, since it runs off the loop. A
      // missing document gives none and a document without a `pipelineConfig` map gives an empty
      // one; both leave the configuration as it is.
      auto read = [db, path = cloud::research_doc_path(id.uid, id.research_id)]() -> std::optional<Record> {
        auto snap = db->document(path).get();
        if (!snap.exists()) return std::nullopt;
        Record data = snap.data();
        if (data.is_object() && data.contains(cloud::research_field::pipelineConfig) &&
            data[cloud::research_field::pipelineConfig].is_object())
          return data[cloud::research_field::pipelineConfig];
        return Record::object();
      };
      // The overlay is applied after the await, not inside the blocking job, and after the write
      // above, so `config.json` never receives it.
      if (auto overlay = co_await core::run_blocking(std::move(read))) apply_overlay(pipeline_config, *overlay);
    } catch (const std::exception& e) {
      // A cancellation must leave the coroutine and not be logged as a failed read. A bad stored
      // `skipPhases` met in `apply_overlay` also lands here, and raises again from
      // `derive_config_values` below.
      core::rethrow_if_cancelled();
      const std::string text = e.what();
      if (is_refusal(text))
        core::log("[config-overlay] re-read denied (synth user) — using disk pipelineConfig", "DEBUG");
      else
        core::log("[config-overlay] Firestore re-read failed (non-fatal): " + text, "WARN");
    }
  }

  RunConfigValues values = derive_config_values(pipeline_config);
  // Set after the derivation, so a configuration that raises leaves the run state's flag
  // untouched.
  control::_runtime.auto_skip_stuck = value_or_true(pipeline_config, "autoSkipStuck");
  co_return values;
}

void update_delivery(const fs::path& queue_dir, const std::string& topic, const Record& fields) {
  const fs::path path = queue_dir / "delivery.json";
  Record record;
  if (fs::exists(path)) {
    auto text = core::read_file(path);
    // Raising keeps a damaged record on disk; falling through to the defaults would overwrite the
    // links it holds.
    if (!text) throw std::runtime_error("cannot read " + path.string());
    auto parsed = core::parse_record(*text);
    if (!parsed || !parsed->is_object()) throw std::runtime_error("invalid JSON in " + path.string());
    record = std::move(*parsed);
  } else {
    record = Record{{"topic", topic},          {"status", "ongoing"},    {"brief_url", ""},
                    {"research_links", Record::object()}, {"notebook_url", ""}, {"audio_url", ""},
                    {"youtube_url", ""},       {"doc_url", ""},          {"email_sent", false}};
  }
  // Fields replace whole top-level values, so a caller passing `research_links` must pass the full
  // map.
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = it.value();
  write_object(path, record);
}

std::string get_feedback(const fs::path& queue_dir, int phase) {
  try {
    auto fb = read_object(queue_dir / "feedback.json");
    if (!fb) return "";
    // Entries are keyed by the phase number as text: phase 2 is under "2".
    const std::string key = std::to_string(phase);
    if (fb->contains(key) && (*fb)[key].is_string()) return (*fb)[key].get<std::string>();
  } catch (const std::exception&) {
  }
  return "";
}

void clear_feedback(const fs::path& queue_dir, int phase) {
  try {
    const fs::path path = queue_dir / "feedback.json";
    if (!fs::exists(path)) return;
    auto fb = read_object(path);
    if (!fb) return;
    fb->erase(std::to_string(phase));
    write_object(path, *fb);
  } catch (const std::exception&) {
  }
}

namespace {
fs::path held_context_file(const fs::path& queue_dir) { return queue_dir / "held_context.txt"; }
fs::path delivered_context_file(const fs::path& queue_dir) { return queue_dir / "delivered_context.txt"; }

// Puts a blank line between two texts and none beside an empty one. `holds_piece` relies on this
// same separator to find a piece again.
std::string joined(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  return first + "\n\n" + second;
}
}  // namespace

std::string read_held_context(const fs::path& queue_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(held_context_file(queue_dir), ec)) return "";
  return core::read_file(held_context_file(queue_dir)).value_or("");
}

void write_held_context(const fs::path& queue_dir, const std::string& text) {
  if (text.empty()) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so clearing twice is fine.
    fs::remove(held_context_file(queue_dir), ec);
    if (ec) throw fs::filesystem_error("cannot remove the held context", held_context_file(queue_dir), ec);
    return;
  }
  core::write_file_atomic(held_context_file(queue_dir), text);
}

namespace {
fs::path inputs_file(const fs::path& queue_dir) { return queue_dir / "context_in_flight.json"; }

// Whether `held` holds `piece` as whole pieces between blank lines.
bool holds_piece(const std::string& held, const std::string& piece) {
  if (piece.empty() || held == piece) return true;
  // The three tests cover a piece at the start, at the end and in the middle. In "ab\n\ncd" the
  // piece "cd" is found, but "c" is not, because a blank line or the text's edge must stand on
  // both sides.
  return held.starts_with(piece + "\n\n") || held.ends_with("\n\n" + piece) ||
         held.find("\n\n" + piece + "\n\n") != std::string::npos;
}
}  // namespace

void write_inputs_in_flight(const fs::path& queue_dir, const InputsInFlight& inputs) {
  // Only the two lists count: a record with nothing but a `brief_stamp` is removed.
  if (inputs.empty()) {
    std::error_code ec;
    fs::remove(inputs_file(queue_dir), ec);
    if (ec) throw fs::filesystem_error("cannot remove the context in flight", inputs_file(queue_dir), ec);
    return;
  }
  Record rec{{"for_brief", inputs.for_brief}, {"for_phase2", inputs.for_phase2}, {"brief_stamp", inputs.brief_stamp}};
  core::write_file_atomic(inputs_file(queue_dir), rec.dump());
}

std::optional<InputsInFlight> read_inputs_in_flight(const fs::path& queue_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(inputs_file(queue_dir), ec)) return std::nullopt;
  const auto text = core::read_file(inputs_file(queue_dir));
  if (!text) return std::nullopt;
  const auto rec = core::parse_record(*text);
  if (!rec || !rec->is_object()) return std::nullopt;
  InputsInFlight out;
  auto texts = [&](const char* key, std::vector<std::string>& into) {
    const auto it = rec->find(key);
    // A missing or mistyped list is read as empty, and entries that are empty or not strings are
    // dropped, so one bad entry does not cost the others.
    if (it == rec->end() || !it->is_array()) return;
    for (const auto& t : *it)
      if (t.is_string() && !t.get<std::string>().empty()) into.push_back(t.get<std::string>());
  };
  texts("for_brief", out.for_brief);
  texts("for_phase2", out.for_phase2);
  if (const auto it = rec->find("brief_stamp"); it != rec->end() && it->is_string()) out.brief_stamp = it->get<std::string>();
  return out;
}

std::string take_inputs_in_flight(const fs::path& queue_dir) {
  std::string held = read_held_context(queue_dir);
  const auto inputs = read_inputs_in_flight(queue_dir);
  if (!inputs) {
    std::error_code ec;
    fs::remove(inputs_file(queue_dir), ec);  // unreadable: nothing to take from it
    return held;
  }
  bool published = false;
  // A brief counts as published when the checkpoint has reached phase 1 and its timestamp differs
  // from the one noted with the inputs. Noted "A" and now phase 1 with "B": published, and the
  // texts for the brief are left out. Still "A", or no checkpoint: they join the held context.
  if (const auto cp = load_checkpoint(queue_dir)) {
    const auto phase = cp->find("last_completed_phase");
    const auto stamp = cp->find("timestamp");
    published = phase != cp->end() && phase->is_number() && phase->get<double>() >= 1 &&
                !(stamp != cp->end() && stamp->is_string() && stamp->get<std::string>() == inputs->brief_stamp);
  }
  const std::string before = held;
  if (!published)
    for (const auto& t : inputs->for_brief)
      if (!holds_piece(held, t)) held = joined(held, t);
  for (const auto& t : inputs->for_phase2)
    if (!holds_piece(held, t)) held = joined(held, t);
  // The held file is written before the record goes. If a stop falls between the two, the next
  // start finds both, and `holds_piece` keeps the texts from being added again.
  if (held != before) write_held_context(queue_dir, held);
  write_inputs_in_flight(queue_dir, InputsInFlight{});
  return held;
}

// An empty `text` records no delivery but still clears the held context and the record in flight.
void mark_context_delivered(const fs::path& queue_dir, const std::string& text) {
  if (!text.empty()) {
    std::error_code ec;
    const std::string before = fs::is_regular_file(delivered_context_file(queue_dir), ec)
                                   ? core::read_file(delivered_context_file(queue_dir)).value_or("")
                                   : std::string();
    // Two files are not replaced in one step: a stop between this write and the held file's
    // removal leaves both, and the context is delivered once all the same.
    if (!before.ends_with(text)) core::write_file_atomic(delivered_context_file(queue_dir), joined(before, text));
  }
  write_held_context(queue_dir, std::string());
  write_inputs_in_flight(queue_dir, InputsInFlight{});
}

void hold_delivered_context_again(const fs::path& queue_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(delivered_context_file(queue_dir), ec)) return;
  const std::string delivered = core::read_file(delivered_context_file(queue_dir)).value_or("");
  // Delivered text goes first to keep the order it was sent in: delivered "a" and held "b" give
  // "a", a blank line, "b". A failed write raises before the removal below, leaving the delivered
  // file in place.
  if (!delivered.empty()) write_held_context(queue_dir, joined(delivered, read_held_context(queue_dir)));
  fs::remove(delivered_context_file(queue_dir), ec);
  if (ec) throw fs::filesystem_error("cannot remove the delivered context", delivered_context_file(queue_dir), ec);
}

}  // namespace zv::run
