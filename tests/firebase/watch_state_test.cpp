// The watch state machine, fed with hand-built ListenResponse messages in the shapes the
// production service sends: incremental document changes, deletes and removes, RESET,
// CURRENT, the global NO_CHANGE that closes a consistent snapshot, existence filters, and
// resume tokens across reconnects.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cloud/firestore.hpp"
#include "firebase/codec.hpp"
#include "firebase/connection.hpp"
#include "firebase/watch.hpp"
#include "firebase/wire.hpp"

namespace zv::firebase::detail {
namespace {

// Plays scripted message sequences into WatchState and checks what each message yields: nothing, a
// snapshot, a restart request or an error. Small builders make one message each, kCases strings
// them into steps, and a single loop runs each case on a state of its own. State carries over from
// step to step, so the order within a case is part of the test. summary shrinks a snapshot to a
// short text that fits the table. A separate test covers a listener on one document.
constexpr std::int32_t kId = kWatchTargetId;

// An offline client: building one sends nothing.
FirestoreClient offline_client() {
  return FirestoreClient(FirestoreOptions{.project = "demo-unit", .emulator_host = "127.0.0.1:1"});
}

// Ends in a slash so that adding an id gives the full document name. Project and collection must
// match those of the offline client, because the document test compares against a name that client
// builds.
const std::string kRoot = "projects/demo-unit/databases/(default)/documents/c/";

// updated acts as the document's version. Sending the same n and updated again counts as no
// change, so steps that mean a modification raise updated along with n.
v1::ListenResponse change(const std::string& id, int n, int updated) {
  v1::ListenResponse r;
  auto* dc = r.mutable_document_change();
  auto* doc = dc->mutable_document();
  doc->set_name(kRoot + id);
  (*doc->mutable_fields())["n"].set_integer_value(n);
  doc->mutable_update_time()->set_seconds(updated);
  doc->mutable_create_time()->set_seconds(1);
  dc->add_target_ids(kId);
  return r;
}

// The document still exists but no longer matches: the message is a document change that lists the
// target under the removed ids and not under the current ones.
v1::ListenResponse left_target(const std::string& id) {
  v1::ListenResponse r;
  auto* dc = r.mutable_document_change();
  dc->mutable_document()->set_name(kRoot + id);
  dc->mutable_document()->mutable_update_time()->set_seconds(99);
  dc->add_removed_target_ids(kId);
  return r;
}

v1::ListenResponse deleted(const std::string& id) {
  v1::ListenResponse r;
  r.mutable_document_delete()->set_document(kRoot + id);
  r.mutable_document_delete()->add_removed_target_ids(kId);
  return r;
}

v1::ListenResponse removed(const std::string& id) {
  v1::ListenResponse r;
  r.mutable_document_remove()->set_document(kRoot + id);
  r.mutable_document_remove()->add_removed_target_ids(kId);
  return r;
}

// With ours false the list of target ids stays empty, which in the listen protocol addresses all
// targets of the stream. An empty token leaves the field unset.
v1::ListenResponse target(v1::TargetChange::TargetChangeType type, const std::string& token = {},
                          bool ours = true) {
  v1::ListenResponse r;
  auto* tc = r.mutable_target_change();
  tc->set_target_change_type(type);
  if (ours) tc->add_target_ids(kId);
  if (!token.empty()) tc->set_resume_token(token);
  return r;
}

// The global NO_CHANGE (no target ids, a read time) that marks a consistent point.
v1::ListenResponse boundary(int read_seconds, const std::string& token = {}) {
  v1::ListenResponse r = target(v1::TargetChange::NO_CHANGE, token, false);
  r.mutable_target_change()->mutable_read_time()->set_seconds(read_seconds);
  return r;
}

// count is the number of documents the service says match. With a and b held, filter(2) agrees and
// passes silently, while filter(1) leads to a restart.
v1::ListenResponse filter(int count) {
  v1::ListenResponse r;
  r.mutable_filter()->set_target_id(kId);
  r.mutable_filter()->set_count(count);
  return r;
}

// code is a gRPC status number; 7, for instance, surfaces as PERMISSION_DENIED.
v1::ListenResponse remove_target(int code) {
  v1::ListenResponse r = target(v1::TargetChange::REMOVE);
  r.mutable_target_change()->mutable_cause()->set_code(code);
  r.mutable_target_change()->mutable_cause()->set_message("gone");
  return r;
}

// "docs|changes": docs by id in snapshot order; changes as +id@new, -id@old, ~id@old>new.
std::string summary(const WatchSnapshot& s) {
  std::string out;
  // A question mark after the id marks a document that is listed but doesn't exist.
  for (const auto& d : s.docs) out += (out.empty() ? "" : ",") + d.id() + (d.exists() ? "" : "?");
  out += "|";
  bool first = true;
  // Indexes assume that the changes are applied one after the other. Removing b and c from a,b,c,d
  // reads "-b@1 -c@1", because c has moved up to 1 once b is gone. Sorting this list or reading
  // the indexes against the old snapshot would give wrong positions.
  for (const auto& c : s.changes) {
    if (!first) out += " ";
    first = false;
    switch (c.type) {
      case DocumentChange::ADDED: out += fmt::format("+{}@{}", c.document.id(), c.new_index); break;
      case DocumentChange::REMOVED:
        out += fmt::format("-{}@{}", c.document.id(), c.old_index);
        break;
      case DocumentChange::MODIFIED:
        out += fmt::format("~{}@{}>{}", c.document.id(), c.old_index, c.new_index);
        break;
    }
  }
  return out;
}

// An empty expect is a real check: the message must yield no error, no restart and no snapshot.
// Likewise an empty token demands that the state holds none, unlike the default "*".
struct Step {
  std::optional<v1::ListenResponse> response;  // none: the stream broke and a new one opens
  std::string expect;       // "" nothing delivered, "restart", "error:NAME", or a summary
  std::string token = "*";  // resume token after the step ("*": not checked)
};

struct Case {
  const char* name;
  bool by_n;  // order results by field n (else by name)
  std::vector<Step> steps;
};

const v1::TargetChange::TargetChangeType ADD = v1::TargetChange::ADD,
                                         CURRENT = v1::TargetChange::CURRENT,
                                         RESET = v1::TargetChange::RESET,
                                         NO_CHANGE = v1::TargetChange::NO_CHANGE;

// The table is filled during static initialization by builders that read kRoot, so kRoot must stay
// defined above it in this file. In the filter case, the count of 1 clears the token and asks for
// a restart; the new stream sends only a, and the next boundary reports "a|-b@1". There is no
// entry for a, because it came back unchanged and is compared with the last delivered snapshot.
const Case kCases[] = {
    {"an empty target still gives a first snapshot",
     false,
     {{target(ADD), ""}, {target(CURRENT, "t0"), ""}, {boundary(10, "t1"), "|", "t1"}}},
    {"changes wait for CURRENT and the global NO_CHANGE",
     false,
     {{target(ADD), ""},
      {change("b", 2, 5), ""},
      {change("a", 1, 5), ""},
      {boundary(9), "", ""},  // not current yet: no snapshot, no token
      {target(CURRENT), ""},
      {target(NO_CHANGE, "", true), ""},  // a per-target NO_CHANGE is no boundary
      {boundary(10, "t1"), "a,b|+a@0 +b@1", "t1"}}},
    {"incremental modify, delete, remove and leaving the target",
     false,
     {{target(ADD), ""},
      {change("a", 1, 5), ""},
      {change("b", 2, 5), ""},
      {change("c", 3, 5), ""},
      {change("d", 4, 5), ""},
      {target(CURRENT), ""},
      {boundary(10, "t1"), "a,b,c,d|+a@0 +b@1 +c@2 +d@3"},
      {change("a", 10, 6), ""},
      {boundary(11, "t2"), "a,b,c,d|~a@0>0", "t2"},
      {deleted("b"), ""},
      {removed("c"), ""},
      {boundary(12, "t3"), "a,d|-b@1 -c@1", "t3"},
      {left_target("d"), ""},
      {boundary(13, "t4"), "a|-d@1"}}},
    {"a re-sent unchanged document is no change, and no empty snapshot follows",
     false,
     {{change("a", 1, 5), ""},
      {target(CURRENT), ""},
      {boundary(10, "t1"), "a|+a@0"},
      {change("a", 1, 5), ""},
      {boundary(11, "t2"), "", "t2"}}},
    {"RESET drops what is not sent again (the emulator's way of answering a query)",
     false,
     {{change("a", 1, 5), ""},
      {change("b", 2, 5), ""},
      {target(CURRENT), ""},
      {boundary(10, "t1"), "a,b|+a@0 +b@1"},
      {target(RESET), "", ""},
      {change("a", 1, 5), ""},
      {change("c", 3, 6), ""},
      {boundary(11), ""},  // not current again yet
      {target(CURRENT, "t2"), ""},
      {boundary(12), "a,c|-b@1 +c@1", "t2"}}},
    {"a count filter that disagrees resets and asks for a new stream",
     false,
     {{change("a", 1, 5), ""},
      {change("b", 2, 5), ""},
      {target(CURRENT), ""},
      {boundary(10, "t1"), "a,b|+a@0 +b@1"},
      {filter(2), "", "t1"},  // agrees: nothing happens
      {filter(1), "restart", ""},
      {std::nullopt, "", ""},
      {change("a", 1, 5), ""},
      {target(CURRENT), ""},
      {boundary(11, "t2"), "a|-b@1", "t2"}}},
    {"a broken stream resumes from the last snapshot's token and drops half-received changes",
     false,
     {{change("a", 1, 5), ""},
      {target(CURRENT), ""},
      {boundary(10, "t1"), "a|+a@0", "t1"},
      {change("x", 7, 6), ""},
      {target(CURRENT, "t-mid"), ""},
      {std::nullopt, "", "t1"},
      {boundary(11, "t9"), "", "t1"},  // not current on the new stream yet
      {change("x", 7, 6), ""},
      {target(CURRENT), ""},
      {boundary(12, "t2"), "a,x|+x@1", "t2"}}},
    {"a broken stream without a token starts over: what is not sent again is gone",
     false,
     {{change("a", 1, 5), ""},
      {change("b", 1, 5), ""},
      {target(CURRENT), ""},
      {boundary(10, "t1"), "a,b|+a@0 +b@1"},
      {target(RESET), "", ""},
      {std::nullopt, "", ""},
      {change("b", 1, 5), ""},
      {target(CURRENT), ""},
      {boundary(12, "t2"), "b|-a@0", "t2"}}},
    {"indexes follow the query's order",
     true,
     {{change("a", 1, 5), ""},
      {change("b", 3, 5), ""},
      {target(CURRENT), ""},
      {boundary(10), "a,b|+a@0 +b@1"},
      {change("c", 2, 6), ""},
      {change("a", 4, 6), ""},
      {boundary(11), "c,b,a|+c@1 ~a@0>2"}}},
    {"the store removing the target ends the listener with its cause",
     false,
     {{target(ADD), ""}, {remove_target(7), "error:PERMISSION_DENIED"}}},
    {"an ADD for a target the listener never asked for is an error",
     false,
     {{target(ADD, "", false), "error:INTERNAL"}}},
};

TEST(WatchState, FoldsResponsesIntoSnapshots) {
  FirestoreClient client = offline_client();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Ordering by n makes positions differ from name order: with a=1 and b=3, adding c=2 and
    // raising a to 4 gives c,b,a. The changes read "+c@1 ~a@0>2", since c first lands between a
    // and b and a then moves to the end.
    Query q = c.by_n ? client.collection("c").order_by("n") : Query(client.collection("c"));
    // The comparator holds its own copy of the query, so it doesn't refer back to the loop's
    // variable.
    WatchState state(
        QueryAccess::connection(q),
        [q](const DocumentSnapshot& a, const DocumentSnapshot& b) { return q.result_less(a, b); });
    int i = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      std::string got;
      if (!step.response) {
        // A reconnect delivers nothing, so got stays empty and the step must expect "".
        state.on_reconnect();
      } else {
        auto r = state.on_response(*step.response);
        if (r.error)
          got = "error:" + std::string(r.error->status());
        else if (r.restart)
          got = "restart";
        else if (r.snapshot)
          got = summary(*r.snapshot);
      }
      EXPECT_EQ(got, step.expect);
      if (step.token != "*") {
        // A token takes effect only when a boundary closes a consistent point. The "t-mid"
        // received just before the break is therefore dropped and the state resumes from "t1",
        // while a token sent with CURRENT counts once the boundary follows. It also moves on at a
        // boundary that had no changes to deliver.
        EXPECT_EQ(state.resume_token(), step.token);
      }
    }
  }
}

TEST(WatchState, DocumentTargetAlwaysHoldsItsDocument) {
  FirestoreClient client = offline_client();
  DocumentReference ref = client.document("c/a");
  // The extra document name turns this into a listener on a single document, which stays listed
  // even while it doesn't exist.
  WatchState state(
      QueryAccess::connection(client.collection("c")),
      [](const DocumentSnapshot& a, const DocumentSnapshot& b) { return a.id() < b.id(); },
      ref.name());
  state.on_response(target(CURRENT));
  auto first = state.on_response(boundary(10));
  ASSERT_TRUE(first.snapshot);
  // CURRENT without any document message means the document is missing. The first snapshot is
  // still delivered, with the placeholder in docs and no changes.
  EXPECT_EQ(summary(*first.snapshot), "a?|");
  EXPECT_EQ(first.snapshot->read_time, Timestamp(10, 0));

  state.on_response(change("a", 1, 5));
  auto added = state.on_response(boundary(11));
  ASSERT_TRUE(added.snapshot);
  EXPECT_EQ(summary(*added.snapshot), "a|+a@0");
  EXPECT_EQ(added.snapshot->docs[0].data()["n"], 1);
  // The update time comes from the third argument of change, not from the boundary's read time of
  // 11.
  EXPECT_EQ(added.snapshot->docs[0].update_time(), Timestamp(5, 0));

  state.on_response(deleted("a"));
  auto gone = state.on_response(boundary(12));
  ASSERT_TRUE(gone.snapshot);
  // docs and changes differ on purpose: the deletion is reported as a removal from index 0, yet
  // the document remains listed as missing.
  EXPECT_EQ(summary(*gone.snapshot), "a?|-a@0");
  EXPECT_EQ(gone.snapshot->changes[0].document.data()["n"], 1)
      << "a removal carries the last version seen";
}

}  // namespace
}  // namespace zv::firebase::detail
