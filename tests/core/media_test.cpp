/*
 * Checks how audio length is measured and how a podcast is turned into mp3. Real ffmpeg and
 * ffprobe runs cover the normal path, while small shell scripts take their place to force odd
 * output, failures and time-outs. Log lines are captured and compared because they show which path
 * was taken: a header read, the ffprobe fallback, or delivery of the source. In the failure cases
 * the source file must survive and no partial mp3 may remain.
 */
#include "core/media.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "capture.hpp"
#include "core/proc.hpp"
#include "testkit/media.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;
using testkit::make_audio;
using testkit::TempDir;

// Makes an executable shell script that stands in for a tool. The stream is a temporary and closes
// at the end of its statement, so the file is complete before it can be run.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

class MediaTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(MediaTest, DurationFromTheHeaders) {
  // Lengths are cut to whole seconds, not rounded: 2.6 gives 2, 3.7 gives 3, and a 0.4 s clip
  // gives 0.
  struct Case {
    std::string name, codec;
    double seconds;
    long long want;
  } cases[] = {
      {"audio_overview.m4a", "aac", 2.6, 2},
      {"short.m4a", "aac", 0.4, 0},
      {"tone.wav", "pcm_s16le", 3.7, 3},
      {"tone.mp3", "libmp3lame", 1.5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = make_audio(dir.path(), c.name, c.seconds, c.codec);
    std::string out = test::captured([&] { EXPECT_EQ(_audio_duration_sec(f), c.want); });
    EXPECT_EQ(out.find("TagLib"), std::string::npos)
        << "a readable file needs no fallback: " << out;
  }
}

TEST_F(MediaTest, UnreadableHeadersFallBackToFfprobe) {
  // Raw AAC has no container header the reader knows; ffprobe still measures it.
  fs::path disguised = make_audio(dir.path(), "download.aac", 2.6, "aac");
  // Starts at -1, a value not expected here, so a call that never happened cannot pass for a
  // result.
  long long got = -1;
  std::string out = test::captured([&] { got = _audio_duration_sec(disguised); });
  EXPECT_EQ(got, 2);
  auto lines = test::log_tails(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  EXPECT_TRUE(lines[0].starts_with("[DEBUG] TagLib duration probe failed for download.aac: "))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" \u2014 trying ffprobe")) << lines[0];

  fs::path text = dir.path() / "notes.txt";
  std::ofstream(text) << "not audio";
  // Zero stands for an unknown length, whether the file holds no audio or does not exist.
  EXPECT_EQ(_audio_duration_sec(text), 0);
  EXPECT_EQ(_audio_duration_sec(dir.path() / "missing.m4a"), 0);
}

TEST_F(MediaTest, FfprobeOutputs) {
  fs::path text = dir.path() / "x.txt";
  std::ofstream(text) << "x";
  // The fraction is dropped toward zero, so "1234.9" gives 1234 and "-3.5" gives -3. Text that is
  // no number, empty output and "nan" all give 0.
  struct Case {
    std::string prints;
    long long want;
  } cases[] = {{"1234.9", 1234}, {"  7.0\n", 7}, {"N/A", 0}, {"", 0},
               {"0.7", 0},       {"-3.5", -3},   {"nan", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prints);
    // The script ends with status 1 on purpose: what it printed counts even when the probe reports
    // failure. The text file given as audio makes the header read fail, which is what leads to the
    // probe.
    fs::path probe = script(dir.path(), "ffprobe", "printf '%s' '" + c.prints + "'\nexit 1");
    long long got = -1;
    test::captured(
        [&] { got = detail::audio_duration_with(text, [&] { return probe.string(); }); });
    EXPECT_EQ(got, c.want);
  }
  // No ffprobe anywhere: 0, with nothing logged beyond the header reader's line.
  std::string out = test::captured([&] {
    EXPECT_EQ(detail::audio_duration_with(text, [] { return std::optional<std::string>(); }), 0);
  });
  EXPECT_EQ(test::log_tails(out).size(), 1u) << out;
}

TEST_F(MediaTest, ToolDiscovery) {
  ASSERT_TRUE(_ffmpeg_bin());
  ASSERT_TRUE(_ffprobe_bin());
  fs::path a = dir.path() / "a" / "tool", b = dir.path() / "b" / "tool";
  fs::create_directories(a.parent_path());
  fs::create_directories(b.parent_path());
  std::ofstream(b) << "";  // existence is enough; not executable
  // This folder is never created, so the PATH search finds nothing and only the listed candidates
  // can answer.
  testkit::ScopedEnv path("PATH", dir.path().string() + "/empty");
  EXPECT_EQ(detail::find_tool("tool", {a.string(), b.string()}), b.string());
  std::ofstream(a) << "";
  // Once both candidates exist, the earlier one in the list wins.
  EXPECT_EQ(detail::find_tool("tool", {a.string(), b.string()}), a.string());
  EXPECT_EQ(detail::find_tool("tool", {(dir.path() / "none").string()}), std::nullopt);
  fs::path on_path = script(dir.path() / "a", "zvtool", "exit 0");
  testkit::ScopedEnv path2("PATH", on_path.parent_path().string());
  // The PATH hit is preferred although the listed candidate `b` exists as well.
  EXPECT_EQ(detail::find_tool("zvtool", {b.string()}), on_path.string());
}

TEST_F(MediaTest, TranscodeWithTheRealFfmpeg) {
  fs::path src = make_audio(dir.path(), "audio_overview.m4a", 2.6, "aac");
  // A stale target must be overwritten, not taken as a finished result; the length of 2 s checked
  // below could not come from this text.
  std::ofstream(dir.path() / "audio_overview.mp3") << "left over from an earlier attempt";
  fs::path got;
  std::string out = test::captured([&] { got = _transcode_audio_to_mp3(src); });
  EXPECT_EQ(got, dir.path() / "audio_overview.mp3");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(test::log_tails(out),
            (std::vector<std::string>{
                "[INFO] [Phase3] Transcoded podcast to streamable mp3: audio_overview.mp3"}));
  EXPECT_EQ(_audio_duration_sec(got), 2);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path()))
    left.push_back(e.path().filename().string());
  // Exactly one file is left: the source has been removed and no temporary output stays behind.
  EXPECT_EQ(left, std::vector<std::string>{"audio_overview.mp3"});
}

TEST_F(MediaTest, Mp3InAnyCaseIsDeliveredAsIs) {
  // The content is not real audio, so getting the path back with no log line shows that the
  // extension alone decides.
  fs::path src = dir.path() / "Podcast.MP3";
  std::ofstream(src) << "x";
  std::string out = test::captured([&] { EXPECT_EQ(_transcode_audio_to_mp3(src), src); });
  EXPECT_EQ(out, "");
  EXPECT_TRUE(fs::exists(src));
}

TEST_F(MediaTest, TranscodeFailuresDeliverTheSource) {
  // The script's error output is 150 "a" followed by 200 "b". The expected log holds just the "b"
  // part, which fixes the limit at the last 200 characters.
  const std::string long_err(150, 'a');
  const std::string tail(200, 'b');
  // Loops over the arguments so that `last` ends up as the final one, the output path, whatever
  // options come before it.
  const std::string last_arg = "for a; do last=$a; done\n";
  // An exit status of 0 is not enough for success: the "empty target" case creates a file of no
  // bytes and still counts as a failure. In the time-out case, `exec` makes the sleep replace the
  // shell, so stopping the started process leaves no sleeping child; its 300 ms limit appears as
  // "0.3 s" in the log.
  struct Case {
    std::string name;
    std::optional<std::string> ffmpeg_body;  // none: no ffmpeg at all
    std::chrono::milliseconds timeout;
    std::string want_log;
  } cases[] = {
      {"missing", std::nullopt, std::chrono::seconds(5),
       "[WARN] [Phase3] ffmpeg not found \u2014 delivering the original .m4a podcast (a cloud-hosted agent may be "
       "unable to stream it; the web app / chat still play it fine)"},
      {"empty target", last_arg + ": > \"$last\"\nexit 0", std::chrono::seconds(5),
       "[WARN] [Phase3] ffmpeg mp3 transcode failed (rc=0) \u2014 delivering original .m4a: "},
      {"non-zero",
       last_arg + "echo partial > \"$last\"\nprintf '" + long_err + tail + "' >&2\nexit 3",
       std::chrono::seconds(5),
       "[WARN] [Phase3] ffmpeg mp3 transcode failed (rc=3) \u2014 delivering original .m4a: " +
           tail},
      {"time-out", last_arg + "echo partial > \"$last\"\nexec sleep 30",
       std::chrono::milliseconds(300),
       "[WARN] [Phase3] ffmpeg mp3 transcode error (Timeout: ffmpeg did not finish within 0.3 s) \u2014 delivering "
       "original .m4a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so an mp3 left by one could not affect the next.
    TempDir work;
    fs::path src = work.path() / "audio_overview.m4a";
    std::ofstream(src) << "m4a bytes";
    std::optional<std::string> ffmpeg;
    if (c.ffmpeg_body) ffmpeg = script(work.path(), "ffmpeg", *c.ffmpeg_body).string();
    fs::path got;
    std::string out = test::captured([&] { got = detail::transcode_with(src, ffmpeg, c.timeout); });
    EXPECT_EQ(got, src);
    // Compares the whole list, so a second log line would fail the case as well as a wrong one.
    EXPECT_EQ(test::log_tails(out), std::vector<std::string>{c.want_log});
    EXPECT_TRUE(fs::exists(src)) << "the source is never touched on failure";
    EXPECT_FALSE(fs::exists(work.path() / "audio_overview.mp3")) << "no partial mp3 survives";
  }
}

TEST_F(MediaTest, SourceAlreadyGoneStillGivesTheMp3) {
  // The source goes away under us (deleted by someone else): the mp3 is still delivered.
  fs::path src = dir.path() / "a.m4a";
  std::ofstream(src) << "x";
  // The script writes the mp3 and then deletes its third argument, so this case depends on the
  // input path standing third on the command line.
  const std::string body = "for a; do last=$a; done\necho mp3 > \"$last\"\nrm -f \"$3\"\nexit 0";
  fs::path ffmpeg = script(dir.path(), "ffmpeg", body);
  fs::path got;
  test::captured(
      [&] { got = detail::transcode_with(src, ffmpeg.string(), std::chrono::seconds(5)); });
  EXPECT_EQ(got, dir.path() / "a.mp3");
}

}  // namespace
}  // namespace zv::core
