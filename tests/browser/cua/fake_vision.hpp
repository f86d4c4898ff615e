// Loads the stand-in vision plug-in (tests/browser/plugins/fake_vision.cpp) as the process's
// `_vision`: a fresh copy in its own temporary folder, so every test starts from a clean
// plug-in whose table is resolved anew.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/plugins.hpp"
#include "core/record.hpp"
#include "tests/testkit/testkit.hpp"

namespace zv::testkit {

class FakeVision {
 public:
  // `script` is in place before the host first resolves the table.
  explicit FakeVision(Record script = Record::object()) {
    std::filesystem::copy_file(ZV_FAKE_VISION_SO, dir_.path() / "libvision.so");
    std::string error;
    core::_vision = core::_load_plugin("vision", dir_.path(), &error);
    EXPECT_TRUE(core::_vision) << error;
    set(std::move(script));
  }
  ~FakeVision() { core::_vision.reset(); }
  FakeVision(const FakeVision&) = delete;
  FakeVision& operator=(const FakeVision&) = delete;

  void set(const Record& script) {
    auto fn = reinterpret_cast<void (*)(const char*)>(core::_vision->symbol("zv_fake_vision_script"));
    fn(script.dump().c_str());
  }
  // Every call the plug-in saw, in order.
  Record calls() const {
    auto fn = reinterpret_cast<const char* (*)()>(core::_vision->symbol("zv_fake_vision_calls"));
    return Record::parse(fn());
  }
  // The names of the entries called (the table look-up left out).
  std::vector<std::string> fns() const {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c["fn"] != "zv_vision_api") out.push_back(c["fn"].get<std::string>());
    return out;
  }
  Record last(const std::string& fn) const {
    Record found;
    for (const auto& c : calls())
      if (c["fn"] == fn) found = c;
    return found;
  }
  bool saw(const std::string& fn) const { return !last(fn).is_null(); }

 private:
  TempDir dir_;
};

}  // namespace zv::testkit
