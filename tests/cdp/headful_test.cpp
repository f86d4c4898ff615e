// A real window under Xvfb: a tab brought to the front is focused, and what a page copies
// reaches the desktop clipboard and reads back through the page.
#include <gmock/gmock.h>

#include "core/fileio.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "tests/cdp/harness.hpp"
#include "testkit/own_display.hpp"

namespace cdp = zv::cdp;
using zv::Record;
using zv::testkit::BrowserTest;
using zv::testkit::FixtureServer;
using zv::testkit::pump_until;

namespace {

// Runs a browser with a real window and follows one copied text from the page to the desktop and
// back. The fixture turns off the harness's launch, which would be headless, and starts the
// browser itself once the server is up. The same display name goes to the browser and to xclip
// through their environments; with different displays they would not share a clipboard.
std::string display() { return zv::testkit::own_display(); }

class CdpHeadful : public BrowserTest {
 protected:
  CdpHeadful() { launch_in_setup = false; }
  void SetUp() override {
    // Must come first: it starts the server from which options() takes the browser arguments.
    BrowserTest::SetUp();
    ASSERT_FALSE(display().empty()) << "the row has no display of its own";
    auto o = options();
    o.headless = false;
    o.env["DISPLAY"] = display();
    ctx = launch(o);
  }
};

TEST_F(CdpHeadful, FrontTabHasFocusAndTheCopyReachesTheDesktopClipboard) {
  auto first = first_page();
  run(first->goto_(FixtureServer::url("cdp.test", "/index.html")));
  auto second = run(ctx->new_page());
  run(second->goto_(FixtureServer::url("cdp.test", "/clipboard.html")));
  // Granted up front, because a permission prompt in the window would have nobody to answer it.
  run(ctx->grant_permissions({"clipboard-read", "clipboard-write"}));

  run(second->bring_to_front());
  EXPECT_EQ(run(second->evaluate("document.hasFocus()")), true);
  run(second->click("#copy"));
  ASSERT_TRUE(pump_until(
      [&] { return run(second->evaluate("document.querySelector('#state').textContent")) != ""; }));
  EXPECT_EQ(run(second->evaluate("document.querySelector('#state').textContent")), "copied");
  EXPECT_EQ(run(second->evaluate("() => navigator.clipboard.readText()")), "copied report text 42");

  zv::core::ProcOptions po;
  po.env_set["DISPLAY"] = display();
  po.timeout = std::chrono::milliseconds(5000);
  // xclip is a separate X client, so its output shows that the text has left the browser process.
  auto xclip = zv::core::run_process({"xclip", "-o", "-selection", "clipboard"}, po);
  ASSERT_TRUE(xclip.started) << xclip.error;
  EXPECT_EQ(xclip.out, "copied report text 42");

  // Typing goes to the tab brought to the front.
  run(first->bring_to_front());
  // Key input needs a focused page, and the second tab had the focus until the line above.
  run(first->type("#composer", "front tab"));
  EXPECT_EQ(run(first->evaluate("document.querySelector('#composer').value")), "front tab");
}

}  // namespace
