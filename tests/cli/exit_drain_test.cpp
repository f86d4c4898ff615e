// Events emitted right before the process ends, by a normal return or by Ctrl+C, are in the
// Firestore emulator afterwards: the direct-run wrapper drains the background writers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "cloud/firestore.hpp"
#include "cloud/research_doc.hpp"
#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "testkit/emulators.hpp"
#include "testkit/testkit.hpp"

namespace zv::cloud {
namespace {

namespace fs = std::filesystem;

TEST(ExitDrain, EventsEmittedJustBeforeTheEndAreStored) {
  struct Case {
    const char* rid;
    std::vector<std::string> args;
    bool sigint;
    int status;
  } cases[] = {
      {"r-return", {"emit", "60"}, false, 0},
      {"r-ctrl-c", {"emit", "60", "wait"}, true, 130},
  };
  const std::string project = testkit::test_project_id();  // a fresh one at every call
  auto db = std::make_shared<firebase::FirestoreClient>(
      firebase::FirestoreOptions{.project = project, .emulator_host = testkit::emulator_host("firestore")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rid);
    const std::string doc = research_doc_path("u-exit", c.rid);
    db->document(doc).set(Record{{"topic", "t"}, {"status", "ongoing"}});
    testkit::TempDir home;
    fs::path out = home.path() / "out";
    std::vector<std::string> argv = {ZV_TEST_SIGINT_STUB};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string error;
    auto pid = core::spawn_detached(
        argv,
        {.out = core::Stdio::File,
         .err = core::Stdio::File,  // with the output, so a failure shows what was dropped
         .out_path = out.string(),
         .err_path = out.string(),
         .env_set = {{"HOME", home.path().string()},
                     {"FIRESTORE_EMULATOR_HOST", testkit::emulator_host("firestore")},
                     {"ZV_TEST_PROJECT", project},
                     {"ZV_TEST_RID", c.rid}}},
        &error);
    ASSERT_TRUE(pid) << error;
    if (c.sigint) {
      EXPECT_TRUE(testkit::wait_until(
          [&] { return core::read_file(out).value_or("").find("ready\n") != std::string::npos; }));
      ::kill(*pid, SIGINT);
    }
    int st = 0;
    ::waitpid(*pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << core::read_file(out).value_or("");
    EXPECT_EQ(WEXITSTATUS(st), c.status);
    auto events = db->collection(doc + "/pipeline_events").get();
    EXPECT_EQ(events.size(), 60u) << core::read_file(out).value_or("");
  }
}

}  // namespace
}  // namespace zv::cloud
