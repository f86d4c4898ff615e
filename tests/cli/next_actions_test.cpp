// The "Next" block's update row with the command line's real version check, against a
// loopback package index.
#include <gtest/gtest.h>

#include "../core/capture.hpp"
#include "cli/version.hpp"
#include "core/console.hpp"
#include "core/context_strip.hpp"
#include "core/paths.hpp"
#include "core/worker.hpp"
#include "peers/package_index_peer.hpp"
#include "testkit/testkit.hpp"

namespace zv::core {
namespace {

using test::captured;
using test::ColorSwitch;
using testkit::ScopedEnv;

const std::string kCheckout(_CHECKOUT_INVOCATION);

class NextActionsLive : public testkit::HomeTest {
 protected:
  NextActionsLive() : url_("VX_PACKAGE_INDEX_URL", peer_.url()) {
    _init_paths();  // the state folder (and the version-check cache) in this test's HOME
    cli::detail::reset_version_notice_memo();
    // What the module load installs.
    _set_version_hooks({.newer_version = [] { return cli::_newer_version_notice(); },
                        .installed_version = [] { return cli::_zv_version(); }});
    old_prog_ = _PROG;
    _PROG = "zelvane";
  }
  ~NextActionsLive() override {
    _PROG = old_prog_;
    _set_version_hooks({});
    cli::detail::reset_version_notice_memo();
  }
  peers::PackageIndexPeer peer_;
  ScopedEnv url_;
  ColorSwitch off_{false};
  ScopedEnv cols_{"COLUMNS", "100"};
  std::string old_prog_;
};

TEST_F(NextActionsLive, NewerReleaseLeadsTheBlock) {
  peer_.publish("99.0.0");
  std::string out = captured([] {
    _render_next_actions({{kCheckout + " --serve", "start the backend"}});
  });
  EXPECT_NE(
      out.find(
          "    \u2192  zelvane --update   update available \u2014 v99.0.0 is on PyPI (you have v" +
          cli::_zv_version() + ")\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("zelvane --serve "), std::string::npos);
}

TEST_F(NextActionsLive, NoNewerReleaseNoUpdateRow) {
  peer_.publish(cli::_zv_version());
  std::string out = captured([] {
    _render_next_actions({{kCheckout + " --serve", "start the backend"}});
  });
  EXPECT_EQ(out.find("--update"), std::string::npos) << out;
  EXPECT_NE(out.find("    \u2192  zelvane --serve   start the backend\n"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace zv::core
