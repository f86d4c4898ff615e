#include "emulator_docs.hpp"

#include <chrono>
#include <stdexcept>

#include "cloud/connection.hpp"
#include "cloud/research_doc.hpp"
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

void EmulatorDocs::install(const std::string& run_uid, const std::string& rid) const {
  cloud::_install_research_doc_hooks();
  core::CloudHooks hooks = core::cloud_hooks();
  hooks.get_document = [read = hooks.get_document, reads = reads_](const std::string& path) {
    ++*reads;
    return read(path);
  };
  core::set_cloud_hooks(std::move(hooks));
  cloud::_firebase_db.store(db_);
  if (run_uid.empty())
    cloud::clear_run_identity();
  else
    cloud::set_run_identity(run_uid, rid);
}

void EmulatorDocs::disconnect() {
  cloud::_firebase_db.store(nullptr);
  cloud::clear_run_identity();
}

}  // namespace zv::keys_test
