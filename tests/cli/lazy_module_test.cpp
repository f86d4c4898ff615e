// The libraries the program opens on first use, as it has them: the Firestore client beside
// libzv_core.so, and the outside libraries that only some commands need (TagLib, libsecret,
// libxml2), each mapped by the first call into it and reached through the core's stubs; a
// missing module fails that call with a clear error.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/proc.hpp"
#include "testkit/emulators.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using zv::core::ProcOptions;
using zv::core::ProcResult;

const fs::path kChild = ZV_TEST_LAZY_CHILD;
const fs::path kCore = ZV_CORE_LIB;

ProcResult run_child(const fs::path& program, std::vector<std::string> args, const fs::path& home) {
  args.insert(args.begin(), program.string());
  ProcOptions o;
  o.timeout = std::chrono::seconds(60);
  o.env_set["HOME"] = home.string();
  // No session bus: the keystore lookup fails fast and the fallback file answers.
  o.env_unset = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
  return zv::core::run_process(args, o);
}

// One second of silence: 8 kHz, mono, 16-bit PCM.
void write_wav(const fs::path& file) {
  const std::uint32_t rate = 8000, bytes = rate * 2;
  auto u32 = [](std::ofstream& o, std::uint32_t v) {
    o.write(reinterpret_cast<const char*>(&v), 4);
  };
  auto u16 = [](std::ofstream& o, std::uint16_t v) {
    o.write(reinterpret_cast<const char*>(&v), 2);
  };
  std::ofstream o(file, std::ios::binary);
  o.write("RIFF", 4);
  u32(o, 36 + bytes);
  o.write("WAVEfmt ", 8);
  u32(o, 16);
  u16(o, 1);
  u16(o, 1);
  u32(o, rate);
  u32(o, rate * 2);
  u16(o, 2);
  u16(o, 16);
  o.write("data", 4);
  u32(o, bytes);
  o << std::string(bytes, '\0');
}

TEST(LazyLibraries, EachIsMappedByItsFirstCallAndAnswersThroughTheCore) {
  zv::testkit::TempDir home;
  auto wav = home.path() / "second.wav";
  write_wav(wav);
  struct Case {
    std::vector<std::string> args;
    std::string read;
  } cases[] = {
      {{"firestore", zv::testkit::emulator_host("firestore"), zv::testkit::test_project_id()},
       "{\"n\":7}"},
      {{"duration", wav.string()}, "1.000"},
      {{"keystore", "lazy-install"}, "none"},
      {{"markdown", "<h2>Title</h2>"}, "## Title"},
  };
  for (const auto& c : cases) {
    auto r = run_child(kChild, c.args, home.path());
    EXPECT_EQ(r.exit_code, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "before: 0\nread: " + c.read + "\nafter: 1\n") << c.args[0];
  }
}

TEST(LazyLibraries, AModuleMissingBesideTheCoreFailsWithItsPathAndTheLoadersReason) {
  zv::testkit::TempDir install;
  fs::copy_file(kChild, install.path() / kChild.filename());
  fs::copy_file(kCore, install.path() / kCore.filename());
  auto r = run_child(
      install.path() / kChild.filename(),
      {"firestore", zv::testkit::emulator_host("firestore"), zv::testkit::test_project_id()},
      install.path());
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_EQ(r.out, "before: 0\n");
  auto module = (install.path() / "libzv_firestore.so").string();
  EXPECT_EQ(r.err, "the Firestore client (" + module + ") could not be loaded: " + module +
                       ": cannot open shared object file: No such file or directory\n");
}

}  // namespace
