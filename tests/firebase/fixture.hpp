// A Firestore client on the shared emulator, in a project of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/firestore.hpp"
#include "tests/testkit/emulators.hpp"
#include "tests/testkit/testkit.hpp"

namespace zv::firebase {

class FirestoreTest : public testkit::HomeTest {
 protected:
  FirestoreTest()
      : host_(testkit::emulator_host("firestore")),
        project_(testkit::test_project_id()),
        db_(FirestoreOptions{.project = project_, .emulator_host = host_}) {}

  FirestoreClient client(std::shared_ptr<Credentials> creds) const {
    return FirestoreClient(FirestoreOptions{
        .project = project_, .credentials = std::move(creds), .emulator_host = host_});
  }

  std::string host_;
  std::string project_;
  FirestoreClient db_;
};

// The status name of the FirestoreError that `fn` throws ("none" when it throws nothing).
template <class F>
std::string status_of(F&& fn) {
  try {
    fn();
  } catch (const FirestoreError& e) {
    return std::string(e.status());
  }
  return "none";
}

}  // namespace zv::firebase
