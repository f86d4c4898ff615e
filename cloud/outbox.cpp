#include "cloud/outbox.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cloud/connection.hpp"
#include "cloud/firestore.hpp"
#include "cloud/heal.hpp"
#include "cloud/ordered_writer.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/status_mark.hpp"
#include "core/console.hpp"
#include "core/device_config.hpp"
#include "core/epoch_clock.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/record_fields.hpp"
#include "core/worker.hpp"
#include "firebase/status.hpp"
#include "firebase/transaction.hpp"

namespace zv::cloud::outbox {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

namespace {

constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kLongestBackoff = std::chrono::seconds(60);
// An entry refused this long says so once and is tried at this pace from then on.
constexpr auto kLongRefusal = std::chrono::hours(1);
constexpr auto kLongRefusalBackoff = std::chrono::minutes(5);
// An entry this old (since its first put) that is still refused ends.
constexpr std::int64_t kEntryLifetimeMs = 7LL * 24 * 3600 * 1000;

// How many ended entries are remembered for their waiters.
constexpr size_t kEndedKept = 512;

struct Kept {
  Entry entry;
  int tries = 0;            // tries the store answered
  bool tried = false;       // tried at least once, with a client or without
  bool told = false;        // the first refusal was logged
  bool told_long = false;  // the hour of refusals was logged
  std::optional<clock::time_point> refused_since;  // on the wait clock
  std::optional<double> heal_asked;                // on the heal's clock
  clock::time_point next_try{};
};

struct KindRule {
  Rule rule;
  EndHook on_end;
  bool exempt = false;
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Kept> kept;
  struct EndedAt {
    Ended ended;
    std::uint64_t save = 0;  // the save that leaves it out of the file
  };
  std::map<std::uint64_t, EndedAt> ended;
  // Entries nobody waits for any more (their waiter's bound passed, or they were kept from
  // before), and those whose end is being recorded for their waiter.
  std::set<std::uint64_t> abandoned, ending;
  std::map<std::string, KindRule> rules;
  std::function<bool(const std::string&, const std::string&)> handing_over;
  fs::path dir, file;
  std::uint64_t next_seq = 0;
  bool started = false;
  bool stopping = false;
  bool trying = false;
  std::uint64_t generation = 0;  // bumped by forget_for_tests: a thread of an older one ends
  // Saves asked for and done, in order.
  std::uint64_t saves_asked = 0, saves_done = 0;
  // Per research whose last ended entry's save is not done yet: the save that leaves it out.
  std::map<std::string, std::uint64_t> end_saves;
  std::condition_variable saved_cv;
};

// Never destroyed: the thread may still be trying while the process exits.
State& S() {
  static auto* s = new State;
  return *s;
}

OrderedWriter& file_writer() {
  static auto* w = new OrderedWriter("outbox-file");
  return *w;
}

// In the home's state folder, asked afresh: a test that moves HOME gets an outbox of its own.
fs::path outbox_dir() { return core::_home_dir() / ".zelvane" / "outbox"; }

Record entry_record(const Entry& e) {
  return Record{{"seq", e.seq},   {"kind", e.kind}, {"uid", e.uid},      {"rid", e.rid},
                {"args", e.args}, {"what", e.what}, {"put_ms", e.put_ms}};
}

std::optional<Entry> entry_of(const Record& r) {
  if (!r.is_object()) return std::nullopt;
  Entry e;
  if (r.contains("seq") && r["seq"].is_number_unsigned()) e.seq = r["seq"].get<std::uint64_t>();
  e.kind = core::text_at(r, "kind");
  e.uid = core::text_at(r, "uid");
  e.rid = core::text_at(r, "rid");
  e.args = r.value("args", Record::object());
  e.what = core::text_at(r, "what");
  if (r.contains("put_ms") && r["put_ms"].is_number_integer()) e.put_ms = r["put_ms"].get<std::int64_t>();
  if (e.kind.empty() || e.uid.empty() || e.rid.empty()) return std::nullopt;
  return e;
}

std::vector<Entry> read_entries(const fs::path& path) {
  std::vector<Entry> out;
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  auto text = core::read_file(path);
  auto rec = text ? core::parse_record(*text) : std::nullopt;
  if (!rec || !rec->is_object() || !(*rec)["entries"].is_array()) {
    core::log("[outbox] " + path.string() + " is unreadable — its entries are lost", "WARN");
    return out;
  }
  for (const auto& r : (*rec)["entries"])
    if (auto e = entry_of(r)) out.push_back(std::move(*e));
  return out;
}

// Runs on the file thread: writes what the outbox keeps at this moment.
void save_now() {
  State& s = S();
  Record entries = Record::array();
  fs::path file;
  std::uint64_t asked;
  {
    std::lock_guard lock(s.mu);
    for (const auto& k : s.kept) entries.push_back(entry_record(k.entry));
    file = s.file;
    asked = s.saves_asked;
  }
  try {
    if (!file.empty()) {
      fs::create_directories(file.parent_path());
      core::write_file_atomic(file, core::dumps(Record{{"worker", core::WORKER_ID}, {"entries", entries}}));
    }
  } catch (const std::exception& e) {
    core::log(std::string("[outbox] the outbox file could not be written: ") + e.what(), "WARN");
  }
  {
    std::lock_guard lock(s.mu);
    s.saves_done = std::max(s.saves_done, asked);
    std::erase_if(s.end_saves, [&](const auto& kv) { return kv.second <= s.saves_done; });
  }
  s.saved_cv.notify_all();
  s.cv.notify_all();
}

// Asks for a save of the state as it is now or later; returns its number (call with the lock).
std::uint64_t ask_save_locked(State& s) {
  const std::uint64_t n = ++s.saves_asked;
  file_writer().post([] { save_now(); });
  return n;
}

enum class Try { ended, again };
struct TryResult {
  Try what = Try::again;
  Ended ended;
  std::string error;
  bool unconnected = false;  // no client (dropped, or not connected yet): tried as soon as one is back
};

bool passes(firebase::StatusCode code) {
  using C = firebase::StatusCode;
  switch (code) {
    case C::UNAVAILABLE:
    case C::DEADLINE_EXCEEDED:
    case C::ABORTED:
    case C::RESOURCE_EXHAUSTED:
    case C::CANCELLED:
    case C::UNKNOWN:
    case C::INTERNAL:
    case C::UNAUTHENTICATED:
      return true;
    default:
      return false;
  }
}

// How a try may ask the process's heal of a denial (its cool-down and latch hold either way).
enum class Heal { no, first, again };

TryResult try_once(const Entry& e, const KindRule* kind, Heal heal) {
  TryResult out;
  auto db = _firebase_db.load();
  if (!db) {
    out.error = "the store is not connected";
    out.unconnected = true;
    return out;
  }
  if (!kind) {
    out.what = Try::ended;
    out.ended.outcome = Outcome::refused;
    out.error = "no rule for \"" + e.kind + "\"";
    return out;
  }
  std::function<bool(const std::string&, const std::string&)> handing_over;
  {
    std::lock_guard lock(S().mu);
    handing_over = S().handing_over;
  }
  std::optional<Verdict> verdict;
  try {
    auto ref = db->document(research_doc_path(e.uid, e.rid));
    auto write = [&] {
          verdict.reset();
          db->run_transaction([&](firebase::Transaction& tx) -> bool {
            firebase::DocumentSnapshot snap = tx.get(ref);
            std::optional<Record> doc;
            if (snap.exists()) doc = snap.data();
            Verdict v;
            const bool exempt = kind->exempt || e.args.value("over_hand_over", false);
            if (!exempt && doc && doc->is_object() && doc->value(research_field::beDone, Record()) == Record(true))
              v.why_not = "the research was handed over";
            else if (!exempt && handing_over && handing_over(e.uid, e.rid))
              v.why_not = "its run folder is handing the research over";
            else
              v = kind->rule(doc, e);
            const bool write = v.patch.has_value();
            if (write) {
              if (v.patch->contains(research_field::status) || v.patch->contains(research_field::phase))
                detail::note_status_write(e.rid);
              tx.update(ref, _be_payload(*v.patch));
            }
            verdict = std::move(v);
            return write;
          });
    };
    if (heal == Heal::no)
      write();
    else  // a later try's failed heal is not counted against the heal of every other write
      detail::write_with_heal(write, e.what, /*count=*/heal == Heal::first);
  } catch (const firebase::FirestoreError& err) {
    out.error = std::string(err.status()) + ": " + err.message();
    if (err.code() != firebase::StatusCode::PERMISSION_DENIED && !passes(err.code())) {
      out.what = Try::ended;
      out.ended.outcome = Outcome::refused;
    }
    return out;
  } catch (const std::exception& err) {
    out.error = err.what();
    return out;
  }
  out.what = Try::ended;
  if (verdict && verdict->patch) {
    out.ended.outcome = Outcome::landed;
  } else {
    out.ended.outcome = Outcome::dropped;
    if (verdict) out.error = verdict->why_not;
  }
  if (verdict) out.ended.result = verdict->result;
  return out;
}

std::string named(const Entry& e) {
  return (e.what.empty() ? e.kind : e.what) + " of research " + detail::short8(e.rid) + "…";
}

void trier(std::uint64_t generation) {
  State& s = S();
  std::unique_lock lock(s.mu);
  while (!s.stopping && s.generation == generation) {
    const auto now = clock::now();
    Kept* pick = nullptr;
    std::optional<clock::time_point> soonest;
    std::set<std::string> seen;
    for (auto& k : s.kept) {
      if (!seen.insert(k.entry.rid).second) continue;  // an earlier entry of its research goes first
      if (k.next_try <= now) {
        pick = &k;
        break;
      }
      if (!soonest || k.next_try < *soonest) soonest = k.next_try;
    }
    if (!pick) {
      if (soonest)
        s.cv.wait_until(lock, *soonest);
      else
        s.cv.wait(lock);
      continue;
    }
    const Entry entry = pick->entry;
    const KindRule* kind = nullptr;
    if (auto it = s.rules.find(entry.kind); it != s.rules.end()) kind = &it->second;
    const KindRule rule_copy = kind ? *kind : KindRule{};
    // One entry asks the heal at most once per cool-down.
    const double heal_now = detail::heal_clock();
    Heal heal = Heal::no;
    if (!pick->heal_asked || heal_now - *pick->heal_asked >= _GRPC_HEAL_COOLDOWN_S) {
      heal = pick->tries == 0 ? Heal::first : Heal::again;
      pick->heal_asked = heal_now;
    }
    s.trying = true;
    lock.unlock();
    TryResult r = try_once(entry, kind ? &rule_copy : nullptr, heal);
    // A refusal that has lasted a week ends the entry: nothing it says is still wanted then.
    const bool week_old = r.what == Try::again && entry.put_ms > 0 &&
                          core::epoch_now_ms() - entry.put_ms >= kEntryLifetimeMs;
    if (week_old) {
      r.what = Try::ended;
      r.ended.outcome = Outcome::refused;
    }
    if (r.what == Try::ended) {
      // Whether a waiter hears of this end, decided once: one that gave up never does.
      std::lock_guard decide(s.mu);
      r.ended.waited = s.abandoned.erase(entry.seq) == 0;
      if (r.ended.waited) s.ending.insert(entry.seq);
    }
    if (r.what == Try::ended && rule_copy.on_end) {
      try {
        rule_copy.on_end(entry, r.ended);
      } catch (const std::exception& e) {
        core::log("[outbox] " + named(entry) + ": its end hook failed: " + e.what(), "WARN");
      }
    }
    const auto clock_now = core::wait_clock().now();
    lock.lock();
    s.trying = false;
    auto it = std::find_if(s.kept.begin(), s.kept.end(), [&](const Kept& k) { return k.entry.seq == entry.seq; });
    s.ending.erase(entry.seq);
    if (it == s.kept.end() || s.generation != generation) {
      s.cv.notify_all();
      continue;
    }
    if (r.what == Try::ended) {
      if (week_old) {
        core::log("[outbox] " + named(entry) + ": refused for a week (" + r.error + ") — given up", "ERROR");
      } else if (r.ended.outcome == Outcome::refused) {
        core::log("[outbox] " + named(entry) + ": refused for good (" + r.error + ") — given up", "ERROR");
      } else if (r.ended.outcome == Outcome::dropped) {
        core::log("[outbox] " + named(entry) + ": dropped — " + (r.error.empty() ? "its rule no longer applies" : r.error));
      } else if (it->told) {
        core::log("[outbox] " + named(entry) + ": written after " + std::to_string(it->tries + 1) + " tries");
      }
      s.kept.erase(it);
      const std::uint64_t save = ask_save_locked(s);
      s.ended[entry.seq] = State::EndedAt{r.ended, save};
      s.end_saves[entry.rid] = save;
      while (s.ended.size() > kEndedKept) s.ended.erase(s.ended.begin());
    } else {
      if (!it->refused_since) it->refused_since = clock_now;
      const bool long_refused = clock_now - *it->refused_since >= kLongRefusal;
      const auto cap = long_refused ? clock::duration(kLongRefusalBackoff) : clock::duration(kLongestBackoff);
      // Without a client nothing was asked of the store: it is looked at again within a second.
      const auto backoff = r.unconnected ? clock::duration(kFirstBackoff)
                                         : std::min<clock::duration>(cap, kFirstBackoff * (1 << std::min(it->tries, 9)));
      if (!r.unconnected) ++it->tries;
      it->tried = true;
      it->next_try = clock::now() + backoff;
      if (long_refused && !it->told_long) {
        it->told_long = true;
        core::log("[outbox] " + named(entry) + ": refused for an hour (" + r.error +
                      ") — still kept, and tried every few minutes and at every start",
                  "ERROR");
      } else if (!it->told) {
        core::log("[outbox] " + named(entry) + ": not written yet (" + r.error + ") — kept, and tried again");
      } else if (!r.unconnected) {
        core::log("[outbox] " + named(entry) + ": still refused (" + r.error + ")", "DEBUG");
      }
      it->told = true;
    }
    s.cv.notify_all();
  }
  s.cv.notify_all();
}

// The outbox of another home (a test moved HOME): what it kept stays in that home's file.
void leave_other_home_locked(State& s) {
  if (!s.started || outbox_dir() == s.dir) return;
  ++s.generation;
  s.kept.clear();
  s.ended.clear();
  s.abandoned.clear();
  s.ending.clear();
  s.end_saves.clear();
  s.started = false;
  s.cv.notify_all();
}

void start_locked(State& s) {
  leave_other_home_locked(s);
  if (s.started) return;
  // The device's workers as its configuration says: a sibling it still runs keeps its own file.
  const int fleet = std::max(1, core::load_worker_count());
  s.started = true;
  s.stopping = false;
  s.dir = outbox_dir();
  s.file = s.dir / ("worker-" + std::to_string(core::WORKER_ID) + ".json");
  std::vector<Entry> loaded = read_entries(s.file);
  std::vector<fs::path> adopted;
  if (core::WORKER_ID == 1) {
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(s.dir, ec)) {
      const std::string name = f.path().filename().string();
      if (!name.starts_with("worker-") || !name.ends_with(".json")) continue;
      int n = 0;
      try {
        n = std::stoi(name.substr(7, name.size() - 12));
      } catch (const std::exception&) {
        continue;
      }
      if (n <= fleet) continue;
      auto theirs = read_entries(f.path());
      if (!theirs.empty())
        core::log("[outbox] worker " + std::to_string(n) + " is no longer run — taking over its " +
                  std::to_string(theirs.size()) + " kept write(s)");
      for (auto& e : theirs) loaded.push_back(std::move(e));
      adopted.push_back(f.path());
    }
  }
  for (auto& e : loaded) {
    Kept k;
    k.entry = std::move(e);
    k.entry.seq = ++s.next_seq;
    if (k.entry.put_ms <= 0) k.entry.put_ms = core::epoch_now_ms();
    s.abandoned.insert(k.entry.seq);  // no waiter of this process asked for it
    s.kept.push_back(std::move(k));
  }
  if (!s.kept.empty())
    core::log("[outbox] " + std::to_string(s.kept.size()) + " write(s) kept from before — trying them first");
  if (!adopted.empty()) {
    // Their entries are in this worker's file before theirs go.
    const std::uint64_t n = ask_save_locked(s);
    file_writer().post([adopted, n] {
      {
        std::lock_guard lock(S().mu);
        if (S().saves_done < n) return;
      }
      for (const auto& p : adopted) {
        std::error_code ec;
        fs::remove(p, ec);
      }
    });
  }
  std::thread t(trier, s.generation);
  pthread_setname_np(t.native_handle(), "outbox");
  t.detach();
}

}  // namespace

void add_rule(const std::string& kind, Rule rule, EndHook on_end, bool exempt_from_common_rule) {
  std::lock_guard lock(S().mu);
  S().rules[kind] = KindRule{std::move(rule), std::move(on_end), exempt_from_common_rule};
}

void set_handing_over_check(std::function<bool(const std::string&, const std::string&)> check) {
  std::lock_guard lock(S().mu);
  S().handing_over = std::move(check);
}

std::function<bool(const std::string&, const std::string&)> handing_over_check() {
  std::lock_guard lock(S().mu);
  return S().handing_over;
}

void start() {
  std::lock_guard lock(S().mu);
  start_locked(S());
}

std::uint64_t put(Entry entry) {
  State& s = S();
  std::unique_lock lock(s.mu);
  start_locked(s);
  // The same write as the research's last kept entry is that entry: a mark put again at every
  // check while the store refuses keeps one entry, not one per check. Any other write goes at
  // the end, so nothing put between the two moves behind a later copy.
  for (auto it = s.kept.rbegin(); it != s.kept.rend(); ++it) {
    if (it->entry.rid != entry.rid) continue;
    const Entry& last = it->entry;
    if (last.kind == entry.kind && last.uid == entry.uid && last.what == entry.what && last.args == entry.args) {
      const std::uint64_t seq = last.seq;
      // On disk already, or once the save its own put waits for is done.
      const std::uint64_t n = s.saves_asked;
      s.saved_cv.wait(lock, [&] { return s.saves_done >= n; });
      return seq;
    }
    break;
  }
  entry.seq = ++s.next_seq;
  if (entry.put_ms <= 0) entry.put_ms = core::epoch_now_ms();
  const std::uint64_t seq = entry.seq;
  Kept k;
  k.entry = std::move(entry);
  s.kept.push_back(std::move(k));
  const std::uint64_t n = ask_save_locked(s);
  s.saved_cv.wait(lock, [&] { return s.saves_done >= n; });
  s.cv.notify_all();
  return seq;
}

std::optional<Ended> wait(std::uint64_t seq, clock::duration bound) {
  State& s = S();
  std::unique_lock lock(s.mu);
  const auto deadline = clock::now() + bound;
  const std::uint64_t generation = s.generation;
  // Waited for again: its end is told to this waiter, not left to the kind's end hook.
  s.abandoned.erase(seq);
  std::optional<Ended> out;
  const auto done = [&] {
    if (s.generation != generation) return true;
    if (auto it = s.ended.find(seq); it != s.ended.end() && s.saves_done >= it->second.save) {
      out = it->second.ended;
      return true;
    }
    return false;
  };
  if (!s.cv.wait_until(lock, deadline, done)) {
    if (s.ending.contains(seq) || s.ended.contains(seq))
      s.cv.wait(lock, done);  // it ended for this waiter: its file is being saved
    else
      s.abandoned.insert(seq);  // it ends later, with nobody waiting for it
  }
  return out;
}

bool settled() {
  State& s = S();
  std::lock_guard lock(s.mu);
  return s.kept.empty() && !s.trying && s.saves_done >= s.saves_asked;
}

bool wait_settled(clock::duration bound) {
  State& s = S();
  std::unique_lock lock(s.mu);
  return s.cv.wait_until(lock, clock::now() + bound,
                         [&] { return s.kept.empty() && !s.trying && s.saves_done >= s.saves_asked; });
}

namespace {

// Whether `rid` is settled (call with the lock): an entry stays kept while it is tried, so no
// kept entry of it also means none of its tries is in flight.
bool settled_locked(const State& s, const std::string& rid) {
  if (s.end_saves.contains(rid)) return false;
  return std::none_of(s.kept.begin(), s.kept.end(), [&](const Kept& k) { return k.entry.rid == rid; });
}

}  // namespace

bool settled(const std::string& rid) {
  State& s = S();
  std::lock_guard lock(s.mu);
  return settled_locked(s, rid);
}

bool wait_settled(const std::string& rid, clock::duration bound) {
  State& s = S();
  std::unique_lock lock(s.mu);
  return s.cv.wait_until(lock, clock::now() + bound, [&] { return settled_locked(s, rid); });
}

bool holds(const std::string& rid, const std::string& kind) {
  std::lock_guard lock(S().mu);
  start_locked(S());
  for (const auto& k : S().kept)
    if (k.entry.rid == rid && (kind.empty() || k.entry.kind == kind)) return true;
  return false;
}

bool holds_on_device(const std::string& rid, const std::string& kind) {
  if (holds(rid, kind)) return true;
  fs::path dir, own;
  {
    std::lock_guard lock(S().mu);
    dir = S().dir;
    own = S().file;
  }
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir, ec)) {
    const std::string name = f.path().filename().string();
    if (f.path() == own || !name.starts_with("worker-") || !name.ends_with(".json")) continue;
    for (const auto& e : read_entries(f.path()))
      if (e.rid == rid && (kind.empty() || e.kind == kind)) return true;
  }
  return false;
}

std::vector<Entry> entries() {
  std::lock_guard lock(S().mu);
  std::vector<Entry> out;
  for (const auto& k : S().kept) out.push_back(k.entry);
  return out;
}

bool tried_all(clock::duration bound) {
  State& s = S();
  std::unique_lock lock(s.mu);
  return s.cv.wait_until(lock, clock::now() + bound, [&] {
    if (s.trying) return false;
    // Each research's first entry was tried (the later ones wait for it).
    std::set<std::string> seen;
    for (const auto& k : s.kept)
      if (seen.insert(k.entry.rid).second && !k.tried) return false;
    return true;
  });
}

void stop_trying(clock::duration bound) {
  State& s = S();
  std::unique_lock lock(s.mu);
  if (!s.started) return;
  s.stopping = true;
  s.cv.notify_all();
  s.cv.wait_until(lock, clock::now() + bound, [&] { return !s.trying; });
  if (!s.kept.empty())
    core::log("[outbox] " + std::to_string(s.kept.size()) +
              " write(s) not landed yet — kept for the next start");
  lock.unlock();
  file_writer().drain(bound);
  // A failed try's rollback is not left running into the process's end.
  firebase::wait_rollbacks(std::chrono::seconds(2));
}

void forget_for_tests() {
  State& s = S();
  {
    std::unique_lock lock(s.mu);
    s.stopping = true;
    ++s.generation;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return !s.trying; });
  }
  file_writer().drain(std::chrono::seconds(30));
  firebase::wait_rollbacks(std::chrono::seconds(10));
  std::lock_guard lock(s.mu);
  s.kept.clear();
  s.ended.clear();
  s.abandoned.clear();
  s.ending.clear();
  s.end_saves.clear();
  s.started = false;
  s.stopping = false;
  s.file.clear();
}

}  // namespace zv::cloud::outbox
