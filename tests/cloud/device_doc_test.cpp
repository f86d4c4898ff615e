// The device and queue document formats: builders and readers, and the device document's REST
// patch, which must never re-create a document that is gone (against the Firestore emulator).
#include "cloud/device_doc.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "firebase/values.hpp"
#include "testkit/emulators.hpp"
#include "testkit/firebase_emulators.hpp"
#include "testkit/testkit.hpp"

namespace zv::cloud {
namespace {

TEST(DeviceDoc, Builders) {
  EXPECT_EQ(device_doc::path("dev-1"), "devices/dev-1");
  EXPECT_EQ(device_doc::legacy_path("u1", "dev-1"), "users/u1/devices/dev-1");
  EXPECT_EQ(device_doc::worker_field(3), "workers.3");
  // A dotted path addresses one key inside the `workers` map, so an update through it leaves the
  // entries of other workers alone.
  EXPECT_EQ(device_doc::worker_field(12, device_doc::worker_entry::phase), "workers.12.phase");
  // The topic has 64 characters in 65 bytes, with the two-byte "é" as character 60. A title keeps
  // 60 characters, here 61 bytes; a cut at 60 bytes would split the "é" and leave invalid UTF-8.
  std::string long_topic = std::string(59, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(device_doc::title_of(long_topic), std::string(59, 'a') + "\xc3\xa9");
  // The entry takes the full topic and shortens it itself, and a new entry starts at phase 0 of 6.
  EXPECT_EQ(device_doc::worker_entry_of("u1", "r1", long_topic).dump(),
            R"({"uid":"u1","runId":"r1","title":")" + std::string(59, 'a') +
                "\xc3\xa9"
                R"(","phase":0,"totalPhases":6})");
  // Blanks around the uid are trimmed, so " u2 " is stored as "u2".
  EXPECT_EQ(device_doc::queue_owner_of(" u2 ", "r2", "t", 3).dump(),
            R"({"uid":"u2","runId":"r2","title":"t","position":3})");
  EXPECT_EQ(queue_doc::collection_path("dev-1"), "devices/dev-1/queue");
}

TEST(DeviceDoc, Readers) {
  // Holds one mistyped scalar and one mistyped list element, because the two are treated
  // differently: the scalar reads as empty, while the element is skipped and the list goes on.
  Record f = Record::parse(
      R"({"name": "Desk", "supervised": true, "sharedWith": ["a", 3, "b"], "ownerUid": 5})");
  EXPECT_EQ(device_doc::text(f, device_doc::name), "Desk");
  EXPECT_EQ(device_doc::text(f, device_doc::ownerUid), "");  // mistyped reads as empty
  EXPECT_EQ(device_doc::text(Record::object(), device_doc::hostname), "");
  EXPECT_TRUE(device_doc::flag(f, device_doc::supervised));
  EXPECT_FALSE(device_doc::flag(Record::object(), device_doc::supervised));
  EXPECT_EQ(device_doc::texts(f, device_doc::sharedWith), (std::vector<std::string>{"a", "b"}));

  // The REST form wraps a value in an object named after its kind and carries integers as strings,
  // so these fields need readers of their own.
  Record rest =
      Record::parse(R"({"name": {"stringValue": "Desk"}, "supervised": {"booleanValue": true},
    "workerCount": {"integerValue": "3"}, "sharedWith": {"arrayValue": {"values": [{"stringValue": "a"},
    {"integerValue": "1"}, {"stringValue": "b"}]}}, "empty": {"arrayValue": {}}})");
  EXPECT_EQ(device_doc::rest_text(rest, "name"), "Desk");
  // `rest_text` gives text for booleans and integers too: `true` becomes "true" and the wrapped 3
  // becomes "3".
  EXPECT_EQ(device_doc::rest_text(rest, "supervised"), "true");
  EXPECT_EQ(device_doc::rest_text(rest, "workerCount"), "3");
  EXPECT_EQ(device_doc::rest_text(rest, "missing"), "");
  EXPECT_EQ(device_doc::rest_texts(rest, "sharedWith"), (std::vector<std::string>{"a", "b"}));
  // Firestore leaves out `values` for an empty array, so a missing `values` key has to read as no
  // entries rather than as an error.
  EXPECT_TRUE(device_doc::rest_texts(rest, "empty").empty());
}

TEST(DeviceDoc, RestingIds) {
  struct Case {
    const char* fields;
    std::vector<long long> want;
  };
  // Ids may be numbers or strings of digits. Fractions are cut, so 2.9 gives 2, and leading zeros
  // are dropped, so "07" gives 7. A leading blank, as in " 5", disqualifies the string. Booleans,
  // nulls, objects and other text are skipped without ending the list, and a field that is not an
  // array gives no ids at all.
  const Case cases[] = {
      {R"({"restingWorkerIds": [2, "3", "x", true, 4.0]})", {2, 3, 4}},
      {R"({"restingWorkerIds": [2.9, "07", " 5", "", null, {"a": 1}]})", {2, 7}},
      {R"({"restingWorkerIds": "2"})", {}},
      {R"({"restingWorkerIds": {"2": true}})", {}},
      {R"({"restingWorkerIds": []})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(device_doc::resting_ids(Record::parse(c.fields)), c.want) << c.fields;
}

TEST(QueueDoc, Readers) {
  struct Case {
    const char* fields;
    std::string action;
    bool processed, claimed;
    std::string owner;
  };
  // A missing, empty or null action means "start", while an unknown one is passed on as it is. The
  // owner is the trimmed `submittedBy`, or `uid` when that is empty. `processed` accepts the text
  // "yes" as well as true, and an `assignedWorker` of 0 counts as unclaimed.
  const Case cases[] = {
      {R"({"uid": "u1"})", "start", false, false, "u1"},
      {R"({"action": "", "submittedBy": " s1 ", "uid": "u1"})", "start", false, false, "s1"},
      {R"({"action": "cancel", "submittedBy": "", "uid": "u1", "processed": true})", "cancel", true,
       false, "u1"},
      {R"({"action": "bogus", "assignedWorker": 2, "processed": false})", "bogus", false, true, ""},
      {R"({"action": null, "assignedWorker": 0, "processed": "yes"})", "start", true, false, ""},
  };
  for (const auto& c : cases) {
    Record f = Record::parse(c.fields);
    EXPECT_EQ(queue_doc::action_of(f), c.action) << c.fields;
    EXPECT_EQ(queue_doc::is_processed(f), c.processed) << c.fields;
    EXPECT_EQ(queue_doc::is_claimed(f), c.claimed) << c.fields;
    EXPECT_EQ(queue_doc::owner_uid(f), c.owner) << c.fields;
  }
}

TEST(QueueDoc, DeviceWideOrder) {
  struct Doc {
    std::string id;
    Record fields;
  };
  // Covers a tie on the date, a document with `timestamp` alone, one where both dates disagree,
  // and two without a usable date, since a `timestamp` of 0 counts as undated.
  std::vector<Doc> docs = {
      {"z-undated", Record::object()},
      {"b-same", Record{{"submittedAt", firebase::Timestamp::from_epoch_ms(2000).to_record()}}},
      {"a-same", Record{{"submittedAt", firebase::Timestamp::from_epoch_ms(2000).to_record()}}},
      {"c-ts-only", Record{{"timestamp", 1500}}},
      {"a-undated", Record{{"timestamp", 0}}},
      {"d-late",
       Record{{"submittedAt", firebase::Timestamp::from_epoch_ms(9000).to_record()}, {"timestamp", 1}}},
  };
  // `std::sort` does not keep the order of equal elements, so the key itself has to break ties by
  // id. The dates sort as 1500, 2000, 2000, 9000: "d-late" goes by `submittedAt`, not by its
  // `timestamp` of 1, and undated documents come last. The sort also moves the elements, so
  // `docs[0]` is "c-ts-only" and `docs[3]` is "d-late" in the rescan check, which compares 1 with
  // 1500.
  std::sort(docs.begin(), docs.end(), [](const Doc& a, const Doc& b) {
    return queue_doc::order_key(a.id, a.fields) < queue_doc::order_key(b.id, b.fields);
  });
  std::vector<std::string> ids;
  for (const auto& d : docs) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c-ts-only", "a-same", "b-same", "d-late", "a-undated",
                                           "z-undated"}));
  // The idle rescan reads `timestamp` alone.
  EXPECT_TRUE(queue_doc::rescan_order_key("d-late", docs[3].fields) <
              queue_doc::rescan_order_key("c-ts-only", docs[0].fields));
}

TEST(DeviceDocRest, ThePatchNeverRecreatesADeletedDocument) {
  std::string host = testkit::emulator_host("firestore");
  std::string project = testkit::test_project_id();
  // The rules allow everything, so a patch that fails here fails over the document's existence and
  // not over permissions.
  testkit::set_firestore_rules(host, project, R"(rules_version = '2';
service cloud.firestore { match /databases/{db}/documents { match /{doc=**} { allow read, write: if true; } } })");
  firebase::FirestoreRest rest({.project_id = project, .base_url = "http://" + host});
  // The web app's server made the document during pairing, with its TTL.
  auto made = rest.patch_document("devices/dev-1", Record{{"ownerUid", "o1"}, {"expireAt", 1}},
                                  {"ownerUid", "expireAt"}, "owner");
  ASSERT_TRUE(made) << made.error().describe();

  // `expireAt` is passed as a field to delete: it is named in the update mask but has no value in
  // the body, which Firestore takes as removal. `ownerUid` is in neither list, so it must survive.
  auto confirmed = device_doc::patch_device_rest(
      rest, "dev-1", Record{{"pairConfirmedAt", true}, {"workerCount", 3}}, {"expireAt"}, "owner");
  ASSERT_TRUE(confirmed) << confirmed.error().describe();
  Record data = confirmed->data();
  // The fallback values differ from the expected ones, so a field that was never written fails the
  // check instead of passing by default.
  EXPECT_EQ(data.value("pairConfirmedAt", false), true);
  EXPECT_EQ(data.value("workerCount", 0), 3);
  EXPECT_EQ(data.value("ownerUid", ""), "o1");
  EXPECT_FALSE(data.contains("expireAt"));

  // Once the server retired the device, a late patch fails instead of leaving a stub behind.
  auto late =
      device_doc::patch_device_rest(rest, "dev-gone", Record{{"supervised", false}}, {}, "owner");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().status, "NOT_FOUND");
  // Reading the document back shows that the refused patch wrote nothing; the error alone would
  // not prove it.
  auto gone = rest.get_document("devices/dev-gone", "owner");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, "NOT_FOUND");
}

}  // namespace
}  // namespace zv::cloud
