// The outbox: the writes that end, hand over or cancel a research, kept on disk before they are
// tried and tried until they land. One outbox per worker (`~/.zelvane/outbox/worker-N.json`),
// replayed by that worker's next start; worker 1 takes over the outbox of a worker the device no
// longer runs (one numbered above the device's worker count).
//
// An entry is an intent with a rule, not a frozen patch: each try reads the research in a
// transaction and runs the entry's rule on what it finds, which gives the patch to write or says
// why the entry no longer applies (then it is dropped with one INFO line). Before any rule, one
// rule holds for every entry but the hand-over itself: nothing writes over a research whose
// `beDone` is set or whose run folder says it is being handed over (an entry whose args hold
// `over_hand_over: true`, the user's own word, is written over it too).
//
// Entries of one research are tried in the order they were put. A refusal that can pass
// (UNAVAILABLE, DEADLINE_EXCEEDED, ABORTED, RESOURCE_EXHAUSTED, a store not connected yet, and a
// denial by the store's rules: claims and tokens change) is tried again, its backoff growing to a
// minute, for as long as the entry's rule says it applies; it stays on disk all that time. An
// entry refused for an hour says so in one ERROR line and is tried every few minutes from then
// on (and at every start). Only a refusal no retry can change (an invalid argument, say) or an
// entry a week old ends the entry, with one ERROR line. The heal of a denied write is the
// process's one: an entry asks it at most once per cool-down and never forces it. The file is
// written, fsynced, on the outbox's own thread, never on the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace zv::cloud::outbox {

struct Entry {
  std::uint64_t seq = 0;  // given by `put`
  std::string kind;       // the rule's name
  std::string uid, rid;
  Record args = Record::object();  // what the rule needs
  std::string what;                // how log lines name the write
  std::int64_t put_ms = 0;         // epoch ms of the first `put` (kept in the file); set by `put`
};

enum class Outcome {
  landed,   // the rule's patch was written
  dropped,  // the rule no longer applied; nothing was written
  refused,  // a refusal no retry can change, or a week of refusals, ended it
};

// What a rule makes of the research it finds (`doc` empty: no such document).
struct Verdict {
  std::optional<Record> patch;  // written in the try's transaction; empty: the entry no longer applies
  std::string why_not;          // the reason for the INFO line when it no longer applies
  Record result = Record();     // handed to the waiter and to the kind's end hook
};
using Rule = std::function<Verdict(const std::optional<Record>& doc, const Entry& entry)>;

// How an entry ended.
struct Ended {
  Outcome outcome = Outcome::dropped;
  Record result = Record();
  // Whether a waiter is told of it: false once its waiter's bound passed, and for an entry kept
  // from before this process (the kind's end hook then does what the waiter would have done).
  bool waited = true;
};
// Called on the outbox's thread once an entry of the kind has ended (before it leaves the file).
using EndHook = std::function<void(const Entry& entry, const Ended& ended)>;

// Registers the rule of `kind` (the module load registers every kind before any replay). The
// hand-over's kind is exempt from the common rule.
void add_rule(const std::string& kind, Rule rule, EndHook on_end = {}, bool exempt_from_common_rule = false);

// Whether the run folder of the research says its delivery is being handed over; filled by the
// module load (the run folders stand above this layer).
void set_handing_over_check(std::function<bool(const std::string& uid, const std::string& rid)> check);
// The check as it is installed (empty until the module load fills it).
std::function<bool(const std::string& uid, const std::string& rid)> handing_over_check();

// Loads this worker's outbox (worker 1 also takes over those of workers numbered above the
// device's worker count, `core::load_worker_count()`) and starts trying what it holds. Later
// calls do nothing. `put` and every look at what it keeps start it too.
void start();

// Keeps `entry` in the outbox, on disk (fsynced) when it returns, and has it tried. Blocks for
// the file write: call it off the event loop. Returns the entry's sequence number. When the
// research's last kept entry is the same write (kind, research, args, `what`), nothing new is
// kept and that entry's number is returned: a write put again while the store refuses it keeps
// one entry.
std::uint64_t put(Entry entry);

// Waits for the entry `seq` to end and for the file without it to be saved, for at most
// `bound` (an end that came within it is waited for until its file is saved); empty while it
// is still kept, and then the entry ends later with nobody waiting for it (`Ended::waited`).
std::optional<Ended> wait(std::uint64_t seq, std::chrono::steady_clock::duration bound);

// Whether the outbox is settled: it keeps no entry, no try is in flight, and the file as it is
// now is saved (every ended entry is gone from disk).
bool settled();
// Waits for the outbox to be settled, for at most `bound`; false when the bound passed first.
bool wait_settled(std::chrono::steady_clock::duration bound);
// The same for the research `rid` alone: no entry of it is kept (none of its tries is in flight
// then), and the save that left its last ended entry out of the file is done. What other
// researches keep (a write the store refuses for minutes, say) does not hold it back.
bool settled(const std::string& rid);
bool wait_settled(const std::string& rid, std::chrono::steady_clock::duration bound);

// Whether an entry of `kind` (any kind when empty) for the research `rid` is kept.
bool holds(const std::string& rid, const std::string& kind = "");
// The same, or an entry of it kept in the file of another worker of this device.
bool holds_on_device(const std::string& rid, const std::string& kind = "");
// The entries kept now, in order.
std::vector<Entry> entries();
// Waits for the outbox to have tried the first entry of each research it keeps at least once
// (or to keep nothing), for at most `bound`; false when the bound passed first.
bool tried_all(std::chrono::steady_clock::duration bound);

// At the process's end: lets a try in flight finish for at most `bound`, then stops trying.
// What is still kept stays in the file for the next start.
void stop_trying(std::chrono::steady_clock::duration bound = std::chrono::seconds(5));

// Tests: stops trying, waits for a try in flight, and forgets every entry and rule state
// (the file stays as it is; the next `start` reads it again).
void forget_for_tests();

}  // namespace zv::cloud::outbox
