// The three small files a run keeps in its folder beside the checkpoint: the run
// configuration `config.json`, the delivery record `delivery.json` and the user's per-phase
// feedback `feedback.json`. Every write replaces the whole file through a rename, so a kill
// mid-write leaves the previous file whole.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace zv::run {

// What the stages take from the run configuration.
struct RunConfigValues {
  std::set<int> skip_phases;
  Record agents_cfg = Record::object();
  bool video_enabled = true;
  bool email_enabled = true;
  std::string podcast_length = "long";
  bool skip_init_verify_cfg = true;
};

// Re-reads the configuration: `config.json` of `queue_dir` (an unreadable file keeps
// `pipeline_config`), then the run controls' pending updates merged over it and written back,
// then the research document's `pipelineConfig`, which may only restrict and is never
// written back (read off the loop). Sets `auto_skip_stuck` of the run state. Raises when an
// interpreted key holds a value of the wrong type.
asio::awaitable<RunConfigValues> reload_config(const std::filesystem::path& queue_dir,
                                               Record& pipeline_config);

// The six values of a configuration map as it stands (no files, no overlay); raises like
// `reload_config`.
RunConfigValues derive_config_values(const Record& pipeline_config);

// Merges `fields` into `delivery.json` (created with the default record for `topic` at the
// first write). An unreadable or unparsable file, or a failed write, raises.
void update_delivery(const std::filesystem::path& queue_dir, const std::string& topic,
                     const Record& fields);

// The feedback text of `phase`; "" when the file is missing, unreadable or has none.
std::string get_feedback(const std::filesystem::path& queue_dir, int phase);
// Removes `phase`'s entry; nothing when the file is missing; every failure ignored.
void clear_feedback(const std::filesystem::path& queue_dir, int phase);

// The context the user sent for phase 2 that no agent has been given yet, kept in the run
// folder (`held_context.txt`) so that a resume or a retry of the run still gives it: "" when
// there is none or the file cannot be read.
std::string read_held_context(const std::filesystem::path& queue_dir);
// Replaces the kept context with `text`; an empty text removes the file. A failed write raises.
void write_held_context(const std::filesystem::path& queue_dir, const std::string& text);
// Once phase 2 has written `text` (the context it added) into the brief every agent is given:
// the text joins `delivered_context.txt` and the held context goes. A rewind to phase 1, which
// writes a new brief, holds it for phase 2 again. A failed write raises.
void mark_context_delivered(const std::filesystem::path& queue_dir, const std::string& text);
// What the user sent in phase 1 that neither a published brief nor the held context holds yet,
// kept beside it (`context_in_flight.json`) from the moment it arrives: `for_brief` is what
// ChatGPT's chat took or is taking (a published brief absorbs it) and the brief the user typed
// until it is published; `for_phase2` the buffered text and what the brief stage is holding for
// phase 2. `brief_stamp` is the timestamp of the checkpoint that was the run's when it was
// written: a later checkpoint of phase 1 or after says a brief has been published since.
struct InputsInFlight {
  std::vector<std::string> for_brief, for_phase2;
  std::string brief_stamp;
  bool empty() const { return for_brief.empty() && for_phase2.empty(); }
};
// Replaces the record; an empty one removes the file. A failed write raises.
void write_inputs_in_flight(const std::filesystem::path& queue_dir, const InputsInFlight& inputs);
// The record, or none: missing, unreadable or not a record of this form.
std::optional<InputsInFlight> read_inputs_in_flight(const std::filesystem::path& queue_dir);
// At a run's start: the record's texts join the held context (those for the brief only when no
// brief was published since), each once, whatever part of them a stop left in both files; the
// record goes. The held context that results. A failed write raises.
std::string take_inputs_in_flight(const std::filesystem::path& queue_dir);
// What phase 2 had added to the brief, held for phase 2 again (before any context still
// held); nothing when it added none. A failed write raises.
void hold_delivered_context_again(const std::filesystem::path& queue_dir);

}  // namespace zv::run
