// Small audio files made by the real ffmpeg, for tests of the media helpers and their users.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/proc.hpp"

namespace zv::testkit {

// A sine tone of `seconds` in `dir`/`name`, encoded with `codec`.
inline std::filesystem::path make_audio(const std::filesystem::path& dir, const std::string& name,
                                        double seconds, const std::string& codec) {
  std::filesystem::path out = dir / name;
  core::ProcResult r = core::run_process(
      {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds), "-c:a", codec,
       out.string()},
      {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.ok()) << r.err << r.error;
  return out;
}

}  // namespace zv::testkit
