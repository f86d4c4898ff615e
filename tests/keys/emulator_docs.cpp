#include "emulator_docs.hpp"

#include <chrono>
#include <stdexcept>

#include "core/console.hpp"

namespace zv::keys_test {

EmulatorDocs::EmulatorDocs(std::string host, std::string project)
    : host_(std::move(host)), project_(std::move(project)) {
  db_ = std::make_shared<firebase::FirestoreClient>(firebase::FirestoreOptions{
      .project = project_, .emulator_host = host_, .timeout = std::chrono::seconds(5)});
}

std::optional<Record> EmulatorDocs::get(const std::string& path) const {
  ++*reads_;
  return db_->document(path).get().to_dict();
}

void EmulatorDocs::set(const std::string& path, const Record& data) const {
  db_->document(path).set(data);
}

void EmulatorDocs::update(const std::string& path, const Record& fields) const {
  db_->document(path).update(fields);
}

core::CloudHooks EmulatorDocs::hooks(std::string run_uid, std::string rid) const {
  core::CloudHooks h;
  EmulatorDocs self = *this;
  h.firestore_connected = [] { return true; };
  h.get_document = [self](const std::string& path) { return self.get(path); };
  h.fb_uid = [run_uid] { return run_uid; };
  h.fb_research_id = [rid] { return rid; };
  // The current run's research-document update: best-effort, failures logged.
  h.update_firestore_research = [self, run_uid, rid](const Record& updates) {
    if (run_uid.empty() || rid.empty()) return;
    try {
      self.update("users/" + run_uid + "/researches/" + rid, updates);
    } catch (const std::exception& e) {
      core::log(std::string("research update failed: ") + e.what(), "WARN");
    }
  };
  return h;
}

}  // namespace zv::keys_test
