// Documents in the Firestore emulator through the program's own Firestore client, for tests
// that need a real store behind the key readers and the research-document writers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud/firestore.hpp"
#include "core/cloud_hooks.hpp"
#include "core/record.hpp"

namespace zv::keys_test {

class EmulatorDocs {
 public:
  EmulatorDocs(std::string host, std::string project);

  const std::string& host() const { return host_; }
  const std::string& project() const { return project_; }

  // Data of the document at `path`, no value when it does not exist; throws on a failed read.
  std::optional<Record> get(const std::string& path) const;
  // Creates or replaces the whole document.
  void set(const std::string& path, const Record& data) const;
  // Updates the named fields of an existing document; throws when it does not exist.
  void update(const std::string& path, const Record& fields) const;
  // Reads made through get().
  int reads() const { return *reads_; }

  // The program's own cloud hooks (the install the module load calls) with this client as the
  // process's Firestore client, running research `rid` of `run_uid` (empty: no run identity);
  // their document reads are counted in reads().
  void install(const std::string& run_uid = "", const std::string& rid = "") const;
  // Firestore down: no client; no run identity.
  static void disconnect();

 private:
  std::string host_, project_;
  std::shared_ptr<firebase::FirestoreClient> db_;
  std::shared_ptr<int> reads_ = std::make_shared<int>(0);
};

}  // namespace zv::keys_test
