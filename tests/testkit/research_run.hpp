// A research run whose writes go to the shared Firestore emulator: run "r1" of user "u1", in
// a Firestore project of the test's own. Header-only, for tests that link the cloud layer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cloud/connection.hpp"
#include "cloud/firestore.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/terminal_status.hpp"
#include "core/device_config.hpp"
#include "core/record.hpp"
#include "testkit/emulators.hpp"
#include "testkit/writes.hpp"

namespace zv::testkit {

// A paired device "dev-1" of owner "owner-1" (so that appends carry a device id).
inline void pair_test_device() {
  core::_device_id.reset();
  core::save_device_config(std::string("dev-1"), std::string("owner-1"));
}

// A mix-in for fixtures on any base.
class EmulatorResearch {
 protected:
  // A client on the shared emulator becomes the process's client.
  void connect_emulator() {
    db_ = std::make_shared<firebase::FirestoreClient>(firebase::FirestoreOptions{
        .project = test_project_id(), .emulator_host = emulator_host("firestore")});
    cloud::_firebase_db.store(db_);
  }
  // The research document as a new run finds it.
  void put_research_doc() const {
    db_->document(doc_path()).set(Record{{"topic", "t"}, {"status", "ongoing"}});
  }
  static void enter_run() { cloud::set_run_identity("u1", "r1"); }
  // No run identity and no client left behind.
  static void leave_emulator() {
    cloud::clear_run_identity();
    cloud::_firebase_db.store(nullptr);
  }
  // Waits until every write made so far has landed (testkit/writes.hpp).
  static void drain(std::chrono::steady_clock::duration bound = kWritesLand) { ASSERT_TRUE(drain_writes(bound)); }
  static std::string doc_path() { return cloud::research_doc_path("u1", "r1"); }
  Record doc() const { return db_->document(doc_path()).get().data(); }
  // The run's stored event log, in `seq` order.
  std::vector<Record> events() const {
    std::vector<Record> out;
    for (auto& s : db_->collection(doc_path() + "/pipeline_events").order_by("seq").get())
      out.push_back(s.data());
    return out;
  }

  std::shared_ptr<firebase::FirestoreClient> db_;
};

}  // namespace zv::testkit
