// Audio entries of the meta record, with durations the real probe reads from files that
// ffmpeg makes.
#include <gtest/gtest.h>

#include "core/fileio.hpp"
#include "run/meta.hpp"
#include "testkit/media.hpp"
#include "testkit/testkit.hpp"

namespace zv::run {
namespace {

namespace fs = std::filesystem;

// Saves a record for a folder of podcasts and checks what lands in its audio list. The m4a and the
// mp3 of audio_overview share a stem, so they make one entry, under the mp3's name. An upper-case
// extension still counts as audio, and a file without an extension gets no entry.
TEST(MetaAudio, OneEntryPerNameTheMp3First) {
  testkit::TempDir dir;
  const fs::path podcasts = dir.path() / "podcasts";
  fs::create_directories(podcasts);
  testkit::make_audio(podcasts, "audio_overview.m4a", 2.0, "aac");
  testkit::make_audio(podcasts, "audio_overview.mp3", 59.2, "libmp3lame");
  testkit::make_audio(podcasts, "b_second.M4A", 1.0, "aac");
  core::write_file_atomic(podcasts / "c_broken.mp3", "not audio at all");
  core::write_file_atomic(podcasts / "no_extension", "x");
  save_meta_with(dir.path(), "t", 3, "ongoing", std::nullopt, {});
  Record audios = Record::parse(core::read_file(dir.path() / "meta.json").value())["audios"];
  // Durations come out in whole seconds: 59.2 gives "0:59" and 59. The mp3 that holds plain text
  // keeps its entry, with an empty duration and 0 seconds.
  struct Want {
    const char* name;
    const char* duration;
    long long secs;
  } want[] = {{"audio_overview.mp3", "0:59", 59}, {"b_second.M4A", "0:01", 1},
              {"c_broken.mp3", "", 0}};
  ASSERT_EQ(audios.size(), std::size(want)) << audios.dump(2);
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(audios[i]["name"], want[i].name);
    EXPECT_EQ(audios[i]["id"], fs::path(want[i].name).stem().string());
    EXPECT_EQ(audios[i]["duration"], want[i].duration) << want[i].name;
    EXPECT_EQ(audios[i]["durationSec"], want[i].secs) << want[i].name;
    EXPECT_GT(audios[i]["createdAt"].get<std::int64_t>(), 0);
  }
}

}  // namespace
}  // namespace zv::run
