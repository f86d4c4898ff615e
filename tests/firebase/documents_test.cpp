// Documents against the real emulator: reads, writes, merges, field paths, sentinels and
// preconditions.
#include <gtest/gtest.h>

#include <thread>

#include "tests/firebase/fixture.hpp"

namespace zv::firebase {
namespace {

// Writes documents through references of the fixture's client db_, reads them back with get() and
// compares the fields. Several tests take one reference through a chain of writes, so a later
// check depends on what the earlier steps left in the document. Refusals show up in two forms: an
// error status from the store, which status_of turns into a name, and std::invalid_argument for
// calls whose arguments are malformed.
TEST_F(FirestoreTest, SetThenGetKeepsEveryValueKind) {
  auto ref = db_.collection("things").document("all-kinds");
  Record data = {
      {"int", 42},
      {"big", std::int64_t{1} << 53},
      {"neg", -7},
      {"dbl", 1.5},
      {"whole_dbl", 2.0},
      {"flag", true},
      {"none", nullptr},
      {"text", "héllo"},
      {"list", {1, "two", 3.0}},
      {"map", {{"empty", Record::object()}, {"inner", {{"deep", 1}}}}},
      {"bytes", Record::binary({0x00, 0xff, 0x10})},
      {"when", Timestamp(1766323390, 123456000).to_record()},
      {"where", GeoPoint{52.5, 13.4}.to_record()},
      {"ref", db_.document("other/doc").as_value()},
  };
  auto written = ref.set(data);
  ASSERT_TRUE(written.update_time.has_value());

  auto snap = ref.get();
  ASSERT_TRUE(snap.exists());
  EXPECT_EQ(snap.id(), "all-kinds");
  EXPECT_EQ(snap.reference().path(), "things/all-kinds");
  // The document is new in this test's project, so this single write both created and last changed
  // it, and both times must equal the one set() returned.
  EXPECT_EQ(snap.update_time(), written.update_time);
  EXPECT_EQ(snap.create_time(), written.update_time);
  const Record& got = snap.data();
  EXPECT_TRUE(got["int"].is_number_integer());
  EXPECT_EQ(got["int"], 42);
  EXPECT_EQ(got["big"], std::int64_t{1} << 53);
  EXPECT_EQ(got["neg"], -7);
  // The kind is checked and not just the value, because 2.0 and 2 can compare equal and would hide
  // a switch to integer.
  EXPECT_TRUE(got["whole_dbl"].is_number_float()) << "a double must not come back as an integer";
  EXPECT_EQ(got["dbl"], 1.5);
  EXPECT_EQ(got["flag"], true);
  EXPECT_TRUE(got["none"].is_null());
  EXPECT_EQ(got["text"], "héllo");
  EXPECT_EQ(got["list"], data["list"]);
  EXPECT_EQ(got["map"], data["map"]);  // maps read back with their keys in ascending order
  EXPECT_EQ(got["bytes"], data["bytes"]);
  EXPECT_EQ(Timestamp::from_record(got["when"]), Timestamp(1766323390, 123456000));
  // Milliseconds drop the rest of the fraction: 1766323390 s and 123456000 ns give 1766323390123,
  // with the last 456 microseconds cut off.
  EXPECT_EQ(timestamp_ms(got["when"]), 1766323390123);
  EXPECT_FALSE(timestamp_ms(got["int"]).has_value()) << "a number is not a store timestamp";
  EXPECT_EQ(GeoPoint::from_record(got["where"]), (GeoPoint{52.5, 13.4}));
  // A reference reads back as the full resource name, project and database included, although it
  // was made from the short path other/doc.
  EXPECT_EQ(reference_name(got["ref"]),
            "projects/" + project_ + "/databases/(default)/documents/other/doc");
  EXPECT_EQ(snap.get("map.inner.deep"), Record(1));
  // A path whose last step is absent gives an empty optional, even though its parent map exists.
  EXPECT_FALSE(snap.get("map.nothing").has_value());
}

TEST_F(FirestoreTest, MissingDocumentReadsAsNotExisting) {
  // Reading a missing document is no error: get() returns a snapshot without data or update time,
  // but still with the time of the read.
  auto snap = db_.document("things/never").get();
  EXPECT_FALSE(snap.exists());
  EXPECT_FALSE(snap.to_dict().has_value());
  EXPECT_TRUE(snap.data().empty());
  EXPECT_FALSE(snap.update_time().has_value());
  EXPECT_TRUE(snap.read_time().has_value());
}

TEST_F(FirestoreTest, SetReplacesAndMergeMergesNestedMaps) {
  auto ref = db_.document("things/merge");
  ref.set({{"a", 1}, {"m", {{"x", 1}, {"y", 2}}}, {"gone", true}});

  // Merging goes down into nested maps: m held x=1 and y=2, the write names y and z, so x stays 1,
  // y becomes 20 and z is added. Fields the write doesn't name, such as gone, survive.
  ref.set({{"m", {{"y", 20}, {"z", 30}}}, {"b", 2}}, /*merge=*/true);
  EXPECT_EQ(ref.get().data(),
            (Record{{"a", 1}, {"b", 2}, {"gone", true}, {"m", {{"x", 1}, {"y", 20}, {"z", 30}}}}));

  // Without the merge flag the new fields replace the whole document, so everything merged above
  // disappears.
  ref.set({{"only", 1}});
  EXPECT_EQ(ref.get().data(), (Record{{"only", 1}}));

  // A merge needs no existing document, unlike update().
  auto fresh = db_.document("things/merge-creates");
  fresh.set({{"k", "v"}}, true);
  EXPECT_EQ(fresh.get().data(), (Record{{"k", "v"}}));
}

TEST_F(FirestoreTest, UpdateChangesOnlyTheNamedFieldPaths) {
  auto ref = db_.document("devices/d1");
  ref.set({{"workers", {{"1", {{"state", "idle"}}}, {"2", {{"state", "busy"}}}}},
           {"meta", {{"name", "box"}, {"os", "linux"}}},
           {"odd key", 0}});

  // Keys are field paths here, and the value at a path is replaced, not merged. Worker 2 gets
  // exactly the new map while worker 1 is untouched. Backticks quote a segment that holds a space,
  // and new.nested.path creates the maps in between.
  ref.update({{"workers.2", {{"state", "idle"}, {"job", nullptr}}},
              {"meta.name", "laptop"},
              {"`odd key`", 5},
              {"new.nested.path", true}});

  EXPECT_EQ(ref.get().data(),
            (Record{{"meta", {{"name", "laptop"}, {"os", "linux"}}},
                    {"new", {{"nested", {{"path", true}}}}},
                    {"odd key", 5},
                    {"workers",
                     {{"1", {{"state", "idle"}}}, {"2", {{"job", nullptr}, {"state", "idle"}}}}}}));

  EXPECT_EQ(status_of([&] { db_.document("devices/missing").update({{"a", 1}}); }), "NOT_FOUND");
  EXPECT_FALSE(db_.document("devices/missing").get().exists())
      << "update must never create the document";
  // One path is the parent of the other, so the two values would compete for meta.name. The call
  // is refused as a bad argument, as is an update that names no field.
  EXPECT_THROW(ref.update({{"meta", 1}, {"meta.name", 2}}), std::invalid_argument);
  EXPECT_THROW(ref.update(Record::object()), std::invalid_argument);
}

TEST_F(FirestoreTest, Sentinels) {
  auto ref = db_.document("devices/sentinels");
  ref.set({{"busy", {"w1", "w2"}},
           {"workers", {{"1", "a"}, {"2", "b"}}},
           {"pending", "card"},
           {"q", 1}});
  // Taken before any sentinel is sent, as the lower bound for the server's timestamp further down.
  auto before = Timestamp::now();

  struct Case {
    const char* name;
    Record fields;
    Record expect_subset;  // fields that must read back like this
    std::vector<std::string> absent;
  };
  // The cases share one document and run in order, each starting from what the last one left. The
  // array busy goes from w1, w2 to w1, w2, w3 (the repeated w3 is added once) and then to w2, w3.
  // Reordering them breaks the expectations.
  Case cases[] = {
      {"array union adds only new elements",
       {{"busy", ArrayUnion({"w2", "w3", "w3"})}},
       {{"busy", {"w1", "w2", "w3"}}},
       {}},
      {"array union creates the array", {{"fresh", ArrayUnion({1, 2})}}, {{"fresh", {1, 2}}}, {}},
      {"array remove drops every occurrence",
       {{"busy", ArrayRemove({"w1", "nope"})}},
       {{"busy", {"w2", "w3"}}},
       {}},
      {"delete field at a dotted path",
       {{"workers.1", DELETE_FIELD}},
       {{"workers", {{"2", "b"}}}},
       {"workers.1"}},
      {"delete field at the top", {{"pending", DELETE_FIELD}, {"q", 2}}, {{"q", 2}}, {"pending"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ref.update(c.fields);
    auto snap = ref.get();
    // Each listed top-level field must match in full, so workers has to be exactly {"2": "b"};
    // fields not listed are ignored.
    for (auto it = c.expect_subset.begin(); it != c.expect_subset.end(); ++it)
      EXPECT_EQ(snap.data()[it.key()], it.value()) << it.key();
    for (const auto& path : c.absent) EXPECT_FALSE(snap.get(path).has_value()) << path;
  }

  ref.update({{"stamp", SERVER_TIMESTAMP}});
  auto stamp = Timestamp::from_record(ref.get().data()["stamp"]);
  ASSERT_TRUE(stamp.has_value()) << "a server timestamp reads back as a timestamp value";
  // The two times come from different clocks, the test's and the store's, so five seconds of
  // difference are tolerated.
  EXPECT_GE(stamp->epoch_ms(), before.epoch_ms() - 5000);

  // With merge, sentinels work at depth as well: at is stamped inside the nested map, and q, left
  // at 2 by the last case, is removed.
  ref.set({{"merged", {{"gone", DELETE_FIELD}, {"at", SERVER_TIMESTAMP}}}, {"q", DELETE_FIELD}},
          true);
  auto snap = ref.get();
  EXPECT_FALSE(snap.get("q").has_value());
  EXPECT_TRUE(Timestamp::from_record(*snap.get("merged.at")).has_value());

  EXPECT_THROW(ref.set({{"x", DELETE_FIELD}}), std::invalid_argument)
      << "a plain set cannot delete fields";
  // In an update, a deletion has to be the value of a path key, such as m.inner; buried inside a
  // map value it is refused. An array element cannot be deleted this way either, even by set().
  EXPECT_THROW(ref.update({{"m", {{"inner", DELETE_FIELD}}}}), std::invalid_argument);
  EXPECT_THROW(ref.set({{"list", {DELETE_FIELD}}}), std::invalid_argument);
}

TEST_F(FirestoreTest, Preconditions) {
  auto ref = db_.document("queue/req1");
  ref.set({{"assignedWorker", nullptr}});
  // Stands for the version both writers saw. The first update moves the document's update time on,
  // which makes this one stale for the second writer.
  auto read = ref.get();

  // The claim: of two writers holding the same version, only the first update lands.
  ref.update({{"assignedWorker", 1}}, db_.write_option(*read.update_time()));
  EXPECT_EQ(status_of([&] {
              ref.update({{"assignedWorker", 2}}, db_.write_option(*read.update_time()));
            }),
            "FAILED_PRECONDITION");
  EXPECT_EQ(ref.get().data()["assignedWorker"], 1);

  struct Case {
    const char* name;
    std::function<void()> op;
    const char* status;
  };
  // Read after the winning claim, so it holds the current update time that the last delete needs.
  auto fresh = ref.get();
  // Order matters: the refused operations must leave ref's document in place, because the last
  // case deletes it at the update time in fresh. Deleting a missing document succeeds unless a
  // precondition demands that it exist.
  Case cases[] = {
      {"create of an existing document",
       [&] {
         ref.create({{"a", 1}});
       },
       "ALREADY_EXISTS"},
      {"create of a new document",
       [&] {
         db_.document("queue/new").create({{"a", 1}});
       },
       "none"},
      {"delete that needs the document",
       [&] { db_.document("queue/absent").delete_(Precondition::document_exists(true)); },
       "NOT_FOUND"},
      {"delete of a missing document", [&] { db_.document("queue/absent").delete_(); }, "none"},
      {"delete at a stale update time", [&] { ref.delete_(db_.write_option(*read.update_time())); },
       "FAILED_PRECONDITION"},
      {"delete that needs the document missing",
       [&] { ref.delete_(Precondition::document_exists(false)); }, "ALREADY_EXISTS"},
      {"delete at the current update time",
       [&] { ref.delete_(db_.write_option(*fresh.update_time())); }, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(c.op), c.status) << c.name;
  EXPECT_FALSE(ref.get().exists());
}

TEST_F(FirestoreTest, AddAndSubcollections) {
  auto research = db_.collection("users").document("u1").collection("researches").document("r1");
  EXPECT_EQ(research.path(), "users/u1/researches/r1");
  EXPECT_EQ(research.parent().path(), "users/u1/researches");
  // A collection's parent is optional, since a root collection such as users has none.
  EXPECT_EQ(research.parent().parent()->path(), "users/u1");
  EXPECT_FALSE(db_.collection("users").parent().has_value());

  auto events = research.collection("pipeline_events");
  auto a = events.add({{"type", "start"}});
  auto b = events.add({{"type", "end"}});
  EXPECT_EQ(a.id().size(), 20u);
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(events.get().size(), 2u);
  // Events were written four levels below users/u1, yet that document was never written itself, so
  // a query on users finds nothing.
  EXPECT_TRUE(db_.collection("users").get().empty())
      << "a subcollection does not create its parent";

  // Paths alternate collection and document, so a document needs an even number of segments and a
  // collection an odd one: users has one, users/u1 has two. An empty segment is refused too.
  EXPECT_THROW(db_.document("users"), std::invalid_argument);
  EXPECT_THROW(db_.collection("users/u1"), std::invalid_argument);
  EXPECT_THROW(db_.document("users//x"), std::invalid_argument);
}

TEST_F(FirestoreTest, GetAllKeepsTheOrderOfTheReferences) {
  db_.document("g/b").set({{"n", 2}});
  db_.document("g/a").set({{"n", 1}});
  // The references are deliberately not in name order, so results sorted by name would show. The
  // missing document keeps its place as a snapshot that doesn't exist.
  auto snaps = db_.get_all({db_.document("g/b"), db_.document("g/none"), db_.document("g/a")});
  ASSERT_EQ(snaps.size(), 3u);
  EXPECT_EQ(snaps[0].data()["n"], 2);
  EXPECT_FALSE(snaps[1].exists());
  EXPECT_EQ(snaps[2].data()["n"], 1);
}

}  // namespace
}  // namespace zv::firebase
