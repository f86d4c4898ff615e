#include "core/hostfacts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/text.hpp"
#include "testkit/http_server.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

using testkit::ScopedEnv;
using testkit::TempDir;

TEST(BatteryGlyph, Boundaries) {
  const std::pair<long long, const char*> cases[] = {
      {-5, "\u25d3"}, {0, "\u25d3"},  {25, "\u25d3"}, {26, "\u25d2"},  {50, "\u25d2"},
      {51, "\u25d1"}, {75, "\u25d1"}, {76, "\u25d0"}, {100, "\u25d0"}, {140, "\u25d0"},
  };
  for (const auto& [pct, glyph] : cases) EXPECT_EQ(_bat_glyph(pct), glyph) << pct;
}

// A power-supply folder with the given batteries: name -> (capacity, status); a missing
// value leaves that file out.
std::filesystem::path supplies(const TempDir& dir,
                               const std::vector<std::tuple<std::string, std::optional<std::string>,
                                                            std::optional<std::string>>>& bats) {
  auto root = dir.path() / "power_supply";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "AC");
  std::ofstream(root / "AC" / "online") << "1\n";
  for (const auto& [name, cap, status] : bats) {
    std::filesystem::create_directories(root / name);
    if (cap) std::ofstream(root / name / "capacity") << *cap;
    if (status) std::ofstream(root / name / "status") << *status;
  }
  return root;
}

TEST(Battery, LinuxPowerSupplyFolder) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>>
        bats;
    std::string want;
  };
  const Case cases[] = {
      {"discharging", {{"BAT0", "87\n", "Discharging\n"}}, "\u25d0 On battery (87%)"},
      {"discharging low", {{"BAT0", " 12 ", "discharging"}}, "\u25d3 On battery (12%)"},
      {"not charging", {{"BAT0", "87", "Not charging"}}, "\u26a1 On AC (87%)"},
      {"full", {{"BAT0", "100", "Full"}}, "\u26a1 On AC (100%)"},
      {"charging without a number", {{"BAT0", "abc", "Charging"}}, "\u26a1 Charging"},
      {"discharging without a number", {{"BAT0", "", "Discharging"}}, "\u25d0 On battery"},
      {"unknown status", {{"BAT0", "50", "Unknown"}}, ""},
      {"only the first battery",
       {{"BAT1", "10", "Charging"}, {"BAT0", "90", "Full"}},
       "\u26a1 On AC (90%)"},
      {"sorted by name",
       {{"BAT2", "20", "Charging"}, {"BAT10", "30", "Discharging"}},
       "\u25d2 On battery (30%)"},
      {"no battery", {}, ""},
      {"lower-case bat is no battery", {{"bat0", "50", "Charging"}}, ""},
      {"unreadable capacity", {{"BAT0", std::nullopt, "Discharging"}}, ""},
      {"unreadable status", {{"BAT0", "40", std::nullopt}}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::battery_from_sysfs(supplies(dir, c.bats)), c.want) << c.name;
  EXPECT_EQ(detail::battery_from_sysfs(dir.path() / "missing"), "");
}

TEST(Battery, MacPmsetOutput) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  };
  const Case cases[] = {
      {{"Now drawing from 'AC Power'", " -InternalBattery-0 (id=1)\t87%; charged; 0:00 remaining"},
       "\u26a1 On AC (87%)"},
      {{"Now drawing from 'Battery Power'",
        " -InternalBattery-0\t40%; discharging; 3:10 remaining"},
       "\u25d2 On battery (40%)"},
      {{"Now drawing from 'AC Power'", " -InternalBattery-0\t55%; charging; 1:00 remaining"},
       "\u26a1 Charging (55%)"},
      {{"Now drawing from 'AC Power'", " -InternalBattery-0\t80%; AC attached; not charging"},
       "\u26a1 Charging (80%)"},
      {{"Now drawing from 'AC Power'", "No Batteries Available"}, "\u26a1 On AC"},
      {{"NO BATTERIES here", "whatever 10%"}, "\u25b0 Plugged in (no battery)"},
      {{"Now drawing from 'ac POWER'"}, "\u26a1 On AC"},
      {{"Now drawing from 'Battery Power'", " -InternalBattery-0 Discharging"},
       "\u25d0 On battery"},
      {{"", ""}, ""},
      {{"something else", "odd"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::battery_from_pmset(c.lines), c.want) << (c.lines.empty() ? "" : c.lines[0]);
}

TEST(Battery, WindowsCimOutput) {
  const std::pair<const char*, const char*> cases[] = {
      {"1:40", "\u25d2 On battery (40%)"},
      {"1:", "\u25d0 On battery"},
      {"2:100", "\u26a1 On AC (100%)"},
      {"3:90", "\u26a1 On AC (90%)"},
      {"11:5", "\u26a1 On AC (5%)"},
      {"7:55", "\u26a1 Charging (55%)"},
      {"6:007", "\u26a1 Charging (007%)"},
      {"4:12", "\u26a1 AC/battery state 4 (12%)"},
      {"x:50", ""},
      {"NONE", "\u25b0 Plugged in (no battery)"},
      {"  NONE\r\n", "\u25b0 Plugged in (no battery)"},
      {"", ""},
      {"garbage", ""},
  };
  for (const auto& [out, want] : cases)
    EXPECT_EQ(detail::battery_from_powershell(out), want) << out;
}

TEST(Battery, OtherSystemsGiveNothing) {
  EXPECT_EQ(detail::battery_probe("Plan9"), "");
  EXPECT_EQ(detail::battery_probe("linux"), "");
}

TEST(Battery, ResultIsKeptForTenSeconds) {
  detail::reset_battery_cache();
  std::string first = _battery_state();
  // This machine's own answer (a desktop or virtual machine usually has no battery).
  EXPECT_EQ(first, detail::battery_probe("Linux"));
  EXPECT_EQ(_battery_state(), first);
}

TEST(Wsl, EnvironmentThenKernelRelease) {
  TempDir dir;
  auto release = dir.path() / "osrelease";
  struct Case {
    std::optional<std::string> distro, interop, release;
    bool want;
  };
  const Case cases[] = {
      {"Ubuntu", std::nullopt, "6.1.0-18-amd64", true},
      {std::nullopt, "/run/WSL/1_interop", "6.1.0", true},
      {"", std::nullopt, "5.15.90.1-Microsoft-standard-WSL2", true},
      {"", "", "4.4.0-19041-microsoft", true},
      {std::nullopt, std::nullopt, "6.1.0-wsl-custom", true},
      {std::nullopt, std::nullopt, "6.1.0-18-amd64\n", false},
      {std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScopedEnv d("WSL_DISTRO_NAME", c.distro);
    ScopedEnv i("WSL_INTEROP", c.interop);
    std::filesystem::remove(release);
    if (c.release) std::ofstream(release) << *c.release;
    EXPECT_EQ(detail::is_wsl(release), c.want) << c.release.value_or("(no file)");
  }
  ScopedEnv d("WSL_DISTRO_NAME", std::nullopt);
  ScopedEnv i("WSL_INTEROP", std::nullopt);
  EXPECT_EQ(_is_wsl(), detail::is_wsl("/proc/sys/kernel/osrelease"));
}

TEST(Health, StatusesOfARealServer) {
  testkit::LoopbackServer server;
  std::mutex mu;
  std::vector<std::string> agents;
  int status = 200;
  server.server().Get("/api/health", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    agents.push_back(req.get_header_value("User-Agent"));
    res.status = status;
    res.set_content("{\"ok\": true}", "application/json");
  });
  server.start();
  const std::pair<int, std::pair<bool, std::string>> cases[] = {{200, {true, "200 OK"}},
                                                                {503, {false, "HTTP 503"}},
                                                                {204, {false, "HTTP 204"}},
                                                                {404, {false, "HTTP 404"}}};
  for (const auto& [code, want] : cases) {
    {
      std::lock_guard lk(mu);
      status = code;
    }
    EXPECT_EQ(_local_api_health(server.port()), want) << code;
  }
  std::lock_guard lk(mu);
  ASSERT_FALSE(agents.empty());
  for (const auto& a : agents) EXPECT_EQ(a, "zelvane/_local_api_health");
}

TEST(Health, NothingListening) {
  int port;
  {
    testkit::LoopbackServer probe;
    probe.start();
    port = probe.port();
  }
  auto [ok, detail] = _local_api_health(port, 2.0);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(detail.empty());
  EXPECT_LE(char_count(detail), 120u);
  EXPECT_EQ(detail.rfind("probe error: ", 0), std::string::npos) << detail;
}

TEST(Health, NoAnswerInTimeIsAProbeError) {
  testkit::LoopbackServer server;
  std::atomic<bool> release{false};
  server.server().Get("/api/health", [&](const httplib::Request&, httplib::Response& res) {
    testkit::wait_until([&] { return release.load(); }, std::chrono::seconds(20));
    res.status = 200;
  });
  server.start();
  auto [ok, detail] = _local_api_health(server.port(), 0.3);
  release = true;
  EXPECT_FALSE(ok);
  EXPECT_EQ(detail.rfind("probe error: ", 0), 0u) << detail;
  EXPECT_LE(char_count(detail), 120u);
}

}  // namespace
}  // namespace zv::core
