/*
 * Keeps a run folder's meta.json by merging the stored record, the files on disk and a snapshot of
 * the process's run state, then queues a smaller copy for the research document. meta_run_state
 * takes the snapshot and a rising order number; save_meta_with takes the folder's turn and lets
 * save_locked do the merge, so a save that arrives after a newer one can be recognised and
 * dropped. save_meta_async takes its snapshot before the work leaves the loop.
 * set_agent_completion_times edits the same file under the same turn, and later saves carry its
 * values over.
 */
#include "run/meta.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "cloud/documents.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/terminal_status.hpp"
#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/markdown_text.hpp"
#include "core/media.hpp"
#include "core/record_fields.hpp"
#include "core/regex.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace zv::run {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMetaFile = "meta.json";
// These serve both as keys of the "agents" object and as the report names in documents/, such as
// claude.md.
constexpr const char* kAgentKeys[] = {"chatgpt", "gemini", "claude"};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whole milliseconds: 12 s and 250,000,000 ns give 12250. A file that vanishes between the listing
// and this call throws, which ends the save.
std::int64_t mtime_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0)
    throw fs::filesystem_error("stat", p, std::error_code(errno, std::generic_category()));
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// One turn per run folder: saves of one run take turns over read, merge and write, and the
// turn remembers the place of the last save written.
struct FolderTurn {
  std::mutex mu;
  std::uint64_t last_written = 0;
};

// The key is the canonical path, so two spellings of one folder share a turn. The static mutex
// guards only the map; the caller locks the turn's own mutex for the file work. Turns stay in the
// map for the life of the process, which keeps last_written between saves.
std::shared_ptr<FolderTurn> folder_turn(const fs::path& dir) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<FolderTurn>> turns;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(dir, ec);
  if (ec) key = fs::absolute(dir);
  std::lock_guard lock(mu);
  auto& slot = turns[key.string()];
  if (!slot) slot = std::make_shared<FolderTurn>();
  return slot;
}

// Raised before use, so the first snapshot gets 1. An order of 0 means unnumbered: such a save
// skips the staleness check and does not move last_written.
std::atomic<std::uint64_t> save_order{0};

// A state without the flag counts as not abandoned. save_locked asks twice, before it reads
// anything and again before the copy to the research document, because the clean-up can come while
// the file is being written.
bool abandoned(const MetaRunState& state, const fs::path& dir, const char* what) {
  if (!state.abandoned || !state.abandoned->load()) return false;
  core::log(std::string("save_meta: the save of ") + dir.filename().string() +
                " outlived its run's clean-up — " + what,
            "WARN");
  return true;
}

bool hidden(const fs::path& p) {
  const std::string name = p.filename().string();
  return !name.empty() && name[0] == '.';
}

// Directory iteration has no set order; sorting keeps the stored lists the same from save to save.
// A folder that cannot be read throws.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (!hidden(e.path())) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The pointer leads into obj and holds only until obj is changed. Null stands for both a missing
// key and a value that is no object.
const Record* find_key(const Record& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// int(value) of a stored count: numbers cut toward zero, integer texts parsed.
long long to_int(const Record& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  // 3.9 becomes 3 and -3.9 becomes -3.
  if (v.is_number()) return static_cast<long long>(std::trunc(v.get<double>()));
  if (v.is_string()) {
    if (auto n = core::parse_decimal_int(v.get<std::string>())) return *n;
  }
  throw std::runtime_error("invalid literal for int(): " + core::dumps(v));
}

// `snapshot[snap_key]`, else `stored[stored_key]`, else 0, as a whole number.
long long count_of(const Record& snapshot, const char* snap_key, const Record& stored,
                   const char* stored_key) {
  // A zero counts as no value: a snapshot with 0 searches over a stored 12 gives 12, so a fresh
  // process does not wipe an earlier count.
  if (const Record* v = find_key(snapshot, snap_key); v && core::truthy(*v)) return to_int(*v);
  if (const Record* v = find_key(stored, stored_key); v && core::truthy(*v)) return to_int(*v);
  return 0;
}

Record document_entries(const fs::path& docs) {
  Record out = Record::array();
  if (!fs::is_directory(docs)) return out;
  for (const auto& p : sorted_entries(docs)) {
    if (p.extension() != ".md") continue;
    const auto size = fs::file_size(p);
    // A file of 50 bytes is left out, one of 51 is listed.
    if (size <= 50) continue;
    Record e = Record::object();
    e["id"] = p.stem().string();
    e["name"] = p.filename().string();
    e["type"] = p.stem().string();
    e["size"] = cloud::detail::kilobytes_text(static_cast<double>(size));
    e["createdAt"] = mtime_ms(p);
    out.push_back(std::move(e));
  }
  return out;
}

// Gives one entry for each file stem, with an mp3 preferred over other formats of the same
// recording. With talk.m4a and talk.mp3, the m4a comes first in the sorted listing and is then
// replaced by the mp3.
Record audio_entries(const fs::path& podcasts) {
  Record out = Record::array();
  if (!fs::is_directory(podcasts)) return out;
  auto is_mp3 = [](const fs::path& p) { return core::to_lower_ascii(p.extension().string()) == ".mp3"; };
  std::map<std::string, fs::path> kept;  // stem -> file
  std::vector<std::string> order;
  for (const auto& p : sorted_entries(podcasts)) {
    if (p.filename().string().find('.') == std::string::npos) continue;
    const std::string stem = p.stem().string();
    auto it = kept.find(stem);
    if (it == kept.end()) {
      kept.emplace(stem, p);
      order.push_back(stem);
    } else if (!is_mp3(it->second) && is_mp3(p)) {
      it->second = p;
    }
  }
  std::vector<fs::path> files;
  for (const auto& stem : order) files.push_back(kept[stem]);
  // A replacement can upset the order: talk.m4a sorts before talk.mix.wav, but the talk.mp3 that
  // takes its place sorts after it.
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    const long long secs = core::_audio_duration_sec(p);
    Record e = Record::object();
    e["id"] = p.stem().string();
    e["name"] = p.filename().string();
    e["duration"] = cloud::detail::duration_text(secs);
    e["durationSec"] = secs;
    e["createdAt"] = mtime_ms(p);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> report_urls(const std::string& text) {
  static const core::Regex url_re(R"re(https?://[^\s\)\]\"\'>]+)re");
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& m : url_re.find_all(text)) {
    std::string u = m.str();
    // Punctuation that ends the sentence around an address is not part of it, nor are the
    // emphasis markers that close around it ("**https://a.test/x**").
    while (!u.empty() && std::string_view(".,;:!?*_~").find(u.back()) != std::string_view::npos) u.pop_back();
    // Compared after trimming, so an address with a full stop behind it and the same address
    // without one count once.
    if (seen.insert(u).second) out.push_back(std::move(u));
    // This also caps the "sources" count, which is the size of this list, at 50.
    if (out.size() >= 50) break;
  }
  return out;
}

std::string phase_label(int phase) {
  if (phase >= 0 && phase < static_cast<int>(cloud::kPhaseNames.size()))
    return cloud::kPhaseNames[static_cast<size_t>(phase)];
  return "Phase " + std::to_string(phase);
}

// Builds a fresh agent record from the report text. Anything not set here is lost from the stored
// one, which is why save_locked puts the status back afterwards.
Record agent_statistics(const std::string& text, const Record& prev, const Record& snapshot,
                        const Record& points, const Record& findings) {
  // Titles and addresses as the report shows them: no escapes, a linked address once.
  const std::string plain = core::markdown_plain_text(text);
  const auto titles = detail::report_section_titles(plain);
  const auto urls = report_urls(plain);
  Record sections = Record::array();
  for (size_t i = 0; i < titles.size() && i < 15; ++i) sections.push_back(titles[i]);
  Record rec = Record::object();
  rec["sources"] = urls.size();
  rec["sourceUrls"] = urls;
  rec["sections"] = sections;
  // Counts the report as stored, markup included, while titles and addresses come from the plain
  // text.
  rec["outputChars"] = core::char_count(text);
  // The report does not hold this time; set_agent_completion_times wrote it earlier, and it is
  // carried over here so that a new save does not reset it to 0.
  const Record* ct = find_key(prev, "completionTimeSec");
  rec["completionTimeSec"] = ct && !ct->is_null() ? *ct : Record(0);
  if (findings.is_array() && !findings.empty()) {
    rec["findings"] = findings;
  } else {
    // Without recorded findings, the first three section titles stand in for them.
    Record first = Record::array();
    for (size_t i = 0; i < sections.size() && i < 3; ++i) first.push_back(sections[i]);
    rec["findings"] = first;
  }
  rec["searches"] = count_of(snapshot, "searches", prev, "searches");
  rec["observedSources"] = count_of(snapshot, "observed_sources", prev, "observedSources");
  rec["progressHistory"] = detail::reduce_progress_points(points);
  return rec;
}

// The caller must hold turn.mu: the steps from reading meta.json to writing it count on no other
// save of the folder coming between.
void save_locked(const fs::path& dir, const std::string& topic, int phase,
                 const std::string& status, const std::optional<std::string>& summary,
                 const MetaRunState& state, FolderTurn& turn) {
  if (abandoned(state, dir, "not written")) return;
  // If save 7 is written and save 5 then gets its turn, save 5 stops here; otherwise its older
  // snapshot would replace the newer record.
  if (state.order != 0 && state.order < turn.last_written) {
    core::log("save_meta: a later save of " + dir.filename().string() +
              " is already written — this earlier one (" + status + ", phase " + std::to_string(phase) +
              ") is not");
    return;
  }
  const fs::path file = dir / kMetaFile;
  // 1. The stored record, or a new one.
  Record meta = Record::object();
  // A file that cannot be read or parsed counts as absent: the merge starts from an empty record,
  // and the write at the end replaces the file.
  if (std::error_code ec; fs::exists(file, ec)) {
    auto text = core::read_file(file);
    auto parsed = text ? core::parse_record(*text) : std::nullopt;
    if (parsed && parsed->is_object()) meta = std::move(*parsed);
  }
  // Set only when the record has no id, so createdAt keeps the time of the first save.
  if (!meta.contains("id")) {
    meta["id"] = dir.filename().string();
    meta["createdAt"] = now_ms();
  }
  // 2, 3. What is on disk.
  const fs::path docs = dir / "documents";
  Record documents = document_entries(docs);
  Record audios = audio_entries(dir / "podcasts");

  // 4 to 6. The agents.
  Record agents = meta.contains("agents") && meta["agents"].is_object() ? meta["agents"]
                                                                        : Record::object();
  // Taken before the loop below, which replaces whole agent records and with them their status.
  std::map<std::string, std::string> prev_status;
  for (const char* key : kAgentKeys) {
    const Record* prev = find_key(agents, key);
    prev_status[key] = prev ? core::text_at(*prev, "status") : std::string();
  }
  const bool have_docs = fs::is_directory(docs);
  for (const char* key : kAgentKeys) {
    const fs::path report = docs / (std::string(key) + ".md");
    // A report of 100 bytes or less is not counted as one, and the agent's stored record stays as
    // it was.
    if (!have_docs || !fs::exists(report) || fs::file_size(report) <= 100) continue;
    auto text = core::read_file(report);
    if (!text) throw std::runtime_error("cannot read " + report.string());
    const Record* prev = find_key(agents, key);
    const Record stored = prev && prev->is_object() ? *prev : Record::object();
    // An agent missing from a snapshot map gives null, which the statistics treat as no data.
    auto part = [&](const Record& map) {
      const Record* v = find_key(map, key);
      return v ? *v : Record();
    };
    agents[key] = agent_statistics(*text, stored, part(state.progress_snapshots),
                                   part(state.progress_history), part(state.findings));
  }
  const auto recorded = cloud::recorded_agent_statuses_of(state.identity.research_id);
  for (const char* key : kAgentKeys) {
    // A status recorded for this research wins over the stored one. With neither, the agent is
    // skipped, so no record is made just to hold an empty status.
    std::string st;
    if (auto it = recorded.find(key); it != recorded.end()) st = it->second;
    if (st.empty()) st = prev_status[key];
    if (st.empty()) continue;
    if (!agents.contains(key) || !agents[key].is_object()) agents[key] = Record::object();
    agents[key]["status"] = st;
  }

  // 7, 8. The timeline.
  Record phases = meta.contains("phases") && meta["phases"].is_array() ? meta["phases"]
                                                                       : Record::array();
  // One reading of the clock serves the whole save, so a phase closed here and updatedAt carry the
  // same time.
  const std::int64_t now = now_ms();
  const Record created = meta.contains("createdAt") ? meta["createdAt"] : Record(now);
  // Fills the list so that phases[phase] exists. With only phase 0 stored and completed, a save
  // for phase 2 adds 1 and 2: phase 1 starts when phase 0 completed, while phase 2 finds no
  // completion on phase 1 and starts at the record's createdAt.
  while (static_cast<int>(phases.size()) <= phase) {
    const int index = static_cast<int>(phases.size());
    Record started = created.is_null() ? Record(now) : created;
    if (index > 0) {
      const Record* prev_done = find_key(phases[static_cast<size_t>(index - 1)], "completedAt");
      if (prev_done && core::truthy(*prev_done)) started = *prev_done;
    }
    Record e = Record::object();
    e["phase"] = index;
    e["label"] = phase_label(index);
    e["startedAt"] = started;
    e["completedAt"] = nullptr;
    e["durationSec"] = 0;
    phases.push_back(std::move(e));
  }
  // A negative phase adds nothing above and must not reach the index, where the cast would make it
  // huge.
  if (phase >= 0) {
    Record& entry = phases[static_cast<size_t>(phase)];
    if (entry.is_object()) {
      const Record* done = find_key(entry, "completedAt");
      // Only the first save for a phase closes it; later ones keep its completion time and
      // duration.
      if (!done || done->is_null()) {
        const Record* st = find_key(entry, "startedAt");
        const double started = st && st->is_number() ? st->get<double>() : static_cast<double>(now);
        entry["completedAt"] = now;
        // Cut to whole seconds: a start at 1000 and now at 3999 give 2. A clock that was set back
        // gives 0 instead of a negative duration.
        entry["durationSec"] = std::max<long long>(
            0, static_cast<long long>(std::floor((static_cast<double>(now) - started) / 1000.0)));
      }
    }
  }
  const auto phase_statuses = cloud::recorded_phase_statuses_of(state.identity.research_id);
  // Entries are matched by their own "phase" number, not by their place in the list; one with no
  // recorded status keeps what it had.
  for (auto& entry : phases) {
    if (!entry.is_object()) continue;
    const Record* p = find_key(entry, "phase");
    if (!p || !p->is_number_integer()) continue;
    auto it = phase_statuses.find(p->get<int>());
    if (it != phase_statuses.end() && !it->second.empty()) entry["status"] = it->second;
  }

  // 9. The record's own fields, and the file.
  const std::string stored_title = core::text_at(meta, "title");
  const std::string stored_topic = core::text_at(meta, "topic");
  const std::string stored_summary = core::text_at(meta, "summary");
  meta["title"] = topic.empty() ? stored_title : core::cut_chars(topic, 100);
  meta["topic"] = topic.empty() ? stored_topic : topic;
  meta["summary"] = summary ? *summary : stored_summary;
  meta["status"] = status;
  meta["phase"] = phase;
  meta["platforms"] = Record::array({"chatgpt", "gemini", "claude"});
  meta["documents"] = documents;
  meta["audios"] = audios;
  meta["agents"] = agents;
  meta["phases"] = phases;
  meta["updatedAt"] = now;
  core::write_file_atomic(file, core::dumps_indented(meta, 2));
  // Moved only after the write went through: a save that throws leaves the mark alone and does not
  // shut out others. The maximum keeps an unnumbered save from lowering it.
  turn.last_written = std::max(turn.last_written, state.order);

  // 10. The research document's copy, on the document of the run the save belongs to.
  if (!state.identity.set() || abandoned(state, dir, "its copy to the research document is not written")) return;
  // meta.json is already written here, so a failure to queue the copy is logged and the save still
  // counts as done.
  try {
    Record updates = Record::object();
    updates["agents"] = agents;
    updates["phases"] = phases;
    // "completed" is the web app's word on the research, said after its own phases.
    if (status != "completed") updates["status"] = status;
    updates["phase"] = phase;
    updates["updatedAt"] = now;
    cloud::_queue_meta_copy(state.identity.uid, state.identity.research_id, updates);
  } catch (const std::exception& e) {
    core::log(std::string("save_meta: firestore propagation failed: ") + e.what(), "WARN");
  }
}

}  // namespace

namespace detail {

// Markdown headings of levels one to three come first. Bold lines are a fallback for reports with
// two headings or fewer, and only then are the titles made unique and cut to 20; a report with
// three headings or more keeps its repeats.
std::vector<std::string> report_section_titles(const std::string& text) {
  static const core::Regex heading(R"(^#{1,3}\s+(.+)$)", {.multiline = true});
  static const core::Regex bold(R"(^\*\*(.{5,80})\*\*\s*$)", {.multiline = true});
  // Unlike the bold pattern, this one drops the number from the title and allows text after the
  // closing markers.
  static const core::Regex numbered(R"(^\*\*\d+[\.\)]\s*(.{5,80})\*\*)", {.multiline = true});
  std::vector<std::string> titles;
  for (const auto& m : heading.find_all(text)) titles.push_back(m.str(1));
  if (titles.size() <= 2) {
    for (const auto& m : bold.find_all(text)) titles.push_back(m.str(1));
    for (const auto& m : numbered.find_all(text)) titles.push_back(m.str(1));
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (auto& t : titles)
      if (seen.insert(t).second) unique.push_back(std::move(t));
    if (unique.size() > 20) unique.resize(20);
    titles = std::move(unique);
  }
  // Removed by exact match, so a longer heading that contains one of these names stays.
  std::erase_if(titles, [](const std::string& t) {
    return t == "ChatGPT Deep Research" || t == "Gemini Deep Research" ||
           t == "Claude Deep Research";
  });
  return titles;
}

// Thins a history to 60 points spread evenly over its length, with the first and last kept; 60 or
// fewer pass unchanged. With 119 points the step is 118 / 59 = 2, which picks 0, 2, 4 and so on up
// to 118.
Record reduce_progress_points(const Record& points) {
  if (!points.is_array()) return Record::array();
  const size_t n = points.size();
  if (n <= 60) return points;
  std::vector<size_t> picked;
  std::set<size_t> taken;
  for (size_t i = 0; i < 60; ++i) {
    const double exact = static_cast<double>(i) * static_cast<double>(n - 1) / 59.0;
    size_t idx = std::min(static_cast<size_t>(std::nearbyint(exact)), n - 1);
    if (taken.insert(idx).second) picked.push_back(idx);
  }
  Record out = Record::array();
  for (size_t idx : picked) out.push_back(points[idx]);
  out[0] = points[0];
  out[out.size() - 1] = points[n - 1];
  return out;
}

}  // namespace detail

// Copies the shared run state so that a save on another thread does not read it while the run
// changes it. The order number is taken in the same call, so saves rank by when their snapshot was
// taken and not by when they get the folder's turn.
MetaRunState meta_run_state() {
  MetaRunState s;
  // A copy that fails leaves an empty object, and the save then falls back on stored counts
  // instead of failing.
  auto guarded_copy = [](const Record& from, Record& to) {
    try {
      if (from.is_object()) to = from;
    } catch (...) {
      to = Record::object();
    }
  };
  guarded_copy(control::_runtime.agent_progress_snapshots, s.progress_snapshots);
  guarded_copy(control::_runtime.agent_progress_history, s.progress_history);
  guarded_copy(control::_runtime.agent_findings, s.findings);
  s.identity = cloud::current_run_identity();
  s.order = ++save_order;
  return s;
}

void save_meta_with(const fs::path& queue_dir, const std::string& topic, int phase,
                    const std::string& status, const std::optional<std::string>& summary,
                    const MetaRunState& state) {
  const fs::path dir(queue_dir);
  auto turn = folder_turn(dir);
  // Held over the whole read, merge and write; saves of other folders have their own turn and go
  // on meanwhile.
  std::lock_guard hold(turn->mu);
  save_locked(dir, topic, phase, status, summary, state, *turn);
}

// Changes only completionTimeSec, in the local file: nothing is queued for the research document
// and the save order is not touched. Without a meta.json it does nothing, but one that is not an
// object throws, where save_locked would start a new record.
void set_agent_completion_times(const fs::path& queue_dir, const Record& seconds_by_agent) {
  const fs::path dir(queue_dir);
  auto turn = folder_turn(dir);
  std::lock_guard hold(turn->mu);
  const fs::path file = dir / kMetaFile;
  if (std::error_code ec; !fs::exists(file, ec)) return;
  auto text = core::read_file(file);
  auto parsed = text ? core::parse_record(*text) : std::nullopt;
  if (!parsed || !parsed->is_object()) throw std::runtime_error("meta.json is not a JSON object");
  Record meta = std::move(*parsed);
  Record agents = meta.contains("agents") && meta["agents"].is_object() ? meta["agents"] : Record::object();
  for (const auto& [key, secs] : seconds_by_agent.items()) {
    // An agent with no record yet gets one that holds just its time; the next save with a report
    // for it keeps that time.
    if (!agents.contains(key) || !agents[key].is_object()) agents[key] = Record::object();
    agents[key]["completionTimeSec"] = secs;
  }
  meta["agents"] = std::move(agents);
  core::write_file_atomic(file, core::dumps_indented(meta, 2));
}

void save_meta(const fs::path& queue_dir, const std::string& topic, int phase,
               const std::string& status, const std::optional<std::string>& summary) {
  save_meta_with(queue_dir, topic, phase, status, summary, meta_run_state());
}

asio::awaitable<void> save_meta_async(fs::path queue_dir, std::string topic, int phase,
                                      std::string status, std::optional<std::string> summary) {
  // Taken before the job is handed to a blocking thread, so the save shows the run as it was at
  // this point even if it waits long for its turn.
  MetaRunState state = meta_run_state();
  // The job owns its arguments, so nothing in it refers to the coroutine's frame.
  auto job = [queue_dir = std::move(queue_dir), topic = std::move(topic), phase,
              status = std::move(status), summary = std::move(summary),
              state = std::move(state)] {
    save_meta_with(queue_dir, topic, phase, status, summary, state);
  };
  co_await core::run_blocking(std::move(job));
}

}  // namespace zv::run
