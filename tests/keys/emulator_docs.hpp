// Documents in the Firestore emulator, over its REST interface, for tests that need a real
// store behind the key readers and the research-document writers.
#pragma once

#include <optional>
#include <string>

#include "core/cloud_hooks.hpp"
#include "core/record.hpp"

namespace zv::keys_test {

class EmulatorDocs {
 public:
  EmulatorDocs(std::string host, std::string project) : host_(std::move(host)), project_(std::move(project)) {}

  const std::string& host() const { return host_; }
  const std::string& project() const { return project_; }

  // Data of the document at `path`, no value when it does not exist; throws on any other answer.
  std::optional<Record> get(const std::string& path) const;
  // Creates or replaces the whole document.
  void set(const std::string& path, const Record& data) const;
  // Updates the named fields of an existing document; throws when it does not exist.
  void update(const std::string& path, const Record& fields) const;
  void remove(const std::string& path) const;
  // Reads that reached the emulator through get().
  int reads() const { return *reads_; }

  // Hooks of a connected process whose Firestore client is this store, paired to `owner_uid`
  // on device `device_id`, running research `rid` of `run_uid` (empty: no run identity).
  core::CloudHooks hooks(std::string owner_uid, std::string device_id, std::string run_uid, std::string rid) const;

 private:
  std::string url(const std::string& path) const;
  std::string host_, project_;
  std::shared_ptr<int> reads_ = std::make_shared<int>(0);
};

// Firestore REST value encoding.
Record to_value(const Record& v);
Record from_value(const Record& v);

}  // namespace zv::keys_test
