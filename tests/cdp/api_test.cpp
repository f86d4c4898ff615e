// Every public operation of the layer called in its shortest form from inside a coroutine
// (the form whose defaulted option structs g++ 12 used to destroy twice), the bounded waits
// and their cancellation, and the browser process's end.
#include <signal.h>

#include <gmock/gmock.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tests/cdp/harness.hpp"

namespace cdp = zv::cdp;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zv::Record;
using zv::testkit::BrowserTest;
using zv::testkit::FixtureServer;
using zv::testkit::pump_until;
using zv::testkit::ready;

namespace {

// True once `pid` is gone and reaped (a zombie still answers signal 0).
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class CdpApi : public BrowserTest {};

// Calls each operation in its shortest form and records what the checks below compare
// (gtest's macros do not go inside a co_await expression).
asio::awaitable<Record> shortest_forms(cdp::BrowserContextPtr ctx, std::string url,
                                       std::string upload, std::string file) {
  // The coroutine takes its parameters by value, so the context and the strings live in its frame
  // across every suspension.
  Record seen;
  auto page = ctx->pages().front();
  co_await page->goto_(url);
  co_await page->reload();
  seen["evaluate"] = co_await page->evaluate("1 + 2");
  seen["evaluate_arg"] = co_await page->evaluate("(a) => a + 1", 1);
  seen["evaluate_timeout"] = co_await page->evaluate("2", cdp::Millis(5000));
  co_await page->click("#send");
  co_await page->hover("#okay");
  co_await page->fill("#composer", "hello");
  co_await page->type("#composer", "!");
  seen["is_visible"] = co_await page->is_visible("#send");
  // The dereference relies on `#close-x` having the label; an attribute that may be missing is
  // tested through `has_value()` further down.
  seen["get_attribute"] = *(co_await page->get_attribute("#close-x", "aria-label"));
  seen["wait_for_selector"] = co_await page->wait_for_selector("#okay") != nullptr;
  seen["query_selector"] = co_await page->query_selector("#btn-a") != nullptr;
  seen["query_selector_all"] = (co_await page->query_selector_all(".card")).size();
  // A PNG file starts with one non-text byte followed by the letters PNG, so characters 1 to 3
  // identify the format.
  seen["screenshot"] = (co_await page->screenshot()).substr(1, 3);
  co_await page->bring_to_front();
  co_await page->keyboard().press("a");
  co_await page->keyboard().type("b");
  co_await page->keyboard().down("Shift");
  // Releases the key before the later input, which would otherwise run with Shift held.
  co_await page->keyboard().up("Shift");
  co_await page->keyboard().insert_text("c");
  co_await page->mouse().move(10, 10);
  co_await page->mouse().down();
  co_await page->mouse().up();
  co_await page->mouse().click(10, 10);
  co_await page->mouse().dblclick(10, 10);
  co_await page->mouse().wheel(0, 10);

  auto frame = page->main_frame();
  seen["frame_evaluate"] = co_await frame->evaluate("4");
  seen["frame_evaluate_isolated"] = co_await frame->evaluate_isolated("5");
  co_await frame->click("#okay");

  auto card = co_await page->query_selector("#card-a");
  seen["element_evaluate"] = co_await card->evaluate("(e) => e.id");
  seen["element_query_selector_all"] = (co_await card->query_selector_all("span")).size();
  auto button = co_await card->query_selector("button");
  co_await button->click();
  co_await button->dblclick();
  co_await button->hover();
  co_await button->focus();
  co_await button->press("Enter");
  co_await button->scroll_into_view_if_needed();
  seen["element_is_visible"] = co_await button->is_visible();
  seen["element_is_enabled"] = co_await button->is_enabled();
  seen["inner_text"] = co_await button->inner_text();
  seen["text_content"] = co_await button->text_content();
  seen["missing_attribute"] = (co_await button->get_attribute("missing")).has_value();
  seen["bounding_box"] = (co_await button->bounding_box()).has_value();
  auto composer = co_await page->query_selector("#composer");
  co_await composer->fill("x");
  co_await composer->type("y");
  // The field already held text from the page-level calls above, so reading exactly `xy` shows
  // that `fill` replaces the content and `type` appends to it.
  seen["composer"] = co_await page->evaluate("document.getElementById('composer').value");

  // Leaves the first page, so the element handles taken from it are not used beyond this point.
  co_await page->goto_(upload);
  auto input = co_await page->query_selector("#file");
  std::vector<std::string> files = {file};
  co_await input->set_input_files(files);

  std::vector<std::string> permissions = {"clipboard-read"};
  co_await ctx->grant_permissions(permissions);
  seen["cookies"] = (co_await ctx->cookies()).size();
  co_await ctx->clear_cookies(std::string("none-such"));
  auto second = co_await ctx->new_page();
  auto session = co_await ctx->new_cdp_session(second);
  // The reply to `Browser.getVersion` has a `product` field; checking for its presence keeps the
  // test independent of the browser's version.
  seen["cdp_session"] = (co_await session->send("Browser.getVersion")).contains("product");
  co_await session->detach();
  co_await second->close();
  co_return seen;
}

TEST_F(CdpApi, EveryOperationInItsShortestFormRunsFromACoroutine) {
  auto file = profile.path() / "notes.md";
  // The stream is a temporary and closes at the end of this statement, so the content is on disk
  // before the upload reads it.
  std::ofstream(file) << "# notes\n";
  auto seen = run(shortest_forms(ctx, FixtureServer::url("cdp.test", "/index.html"),
                                 FixtureServer::url("cdp.test", "/upload.html"), file.string()));
  Record want = {{"evaluate", 3},
                 {"evaluate_arg", 2},
                 {"evaluate_timeout", 2},
                 {"is_visible", true},
                 {"get_attribute", "Close"},
                 {"wait_for_selector", true},
                 {"query_selector", true},
                 {"query_selector_all", 2},
                 {"screenshot", "PNG"},
                 {"frame_evaluate", 4},
                 {"frame_evaluate_isolated", 5},
                 {"element_evaluate", "card-a"},
                 {"element_query_selector_all", 1},
                 {"element_is_visible", true},
                 {"element_is_enabled", true},
                 {"inner_text", "Open"},
                 {"text_content", "Open"},
                 {"missing_attribute", false},
                 {"bounding_box", true},
                 {"composer", "xy"},
                 {"cookies", 0},
                 {"cdp_session", true}};
  // Compares the whole record, so a key that is missing or added on one side fails as well as a
  // wrong value.
  EXPECT_EQ(seen, want);
}

TEST_F(CdpApi, AHangingEvaluateEndsAtItsTimeOutAndACancelledOneAsACancellation) {
  auto page = first_page();
  try {
    // The promise never settles, so nothing but the time-out can end this call.
    run(page->evaluate("new Promise(() => {})", cdp::Millis(300)));
    FAIL() << "no error";
  } catch (const cdp::TimeoutError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Timeout 300ms exceeded"));
  }
  // The page still answers afterwards.
  EXPECT_EQ(run(page->evaluate("7")), 7);

  // Declared before the pending call, because the signal has to outlive the operation bound to its
  // slot.
  asio::cancellation_signal cancel;
  auto pending = asio::co_spawn(zv::core::loop(), page->evaluate("new Promise(() => {})"),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // The condition is never true, so this simply runs the loop for 100 ms and lets the evaluate get
  // under way before it is cancelled.
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  cancel.emit(asio::cancellation_type::terminal);
  // Waits for the result first, so that `get()` below cannot block the test.
  ASSERT_TRUE(pump_until([&] { return ready(pending); }));
  try {
    pending.get();
    FAIL() << "no error";
  } catch (const cdp::TimeoutError&) {
    FAIL() << "a cancellation ended as a time-out";
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(run(page->evaluate("8")), 8);
}

class CdpCeiling : public BrowserTest {
 protected:
  // Set in the constructor because gtest constructs the fixture before it calls `SetUp`; each test
  // then launches with options of its own.
  CdpCeiling() { launch_in_setup = false; }
};

TEST_F(CdpCeiling, ACommandWithoutATimeOutOfItsOwnHasTheConnectionsCeiling) {
  auto o = options();
  // Long enough for the launch's own set-up commands on a loaded machine.
  o.command_timeout = cdp::Millis(2500);
  ctx = launch(o);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run(first_page()->evaluate("new Promise(() => {})")), cdp::TimeoutError);
  // Asks for 2400 ms against a ceiling of 2500, leaving a little room for timing. The upper bound
  // below shows that the call ended by this ceiling and not by some much longer wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2400));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // The connection must survive the expired command and still answer.
  auto el = run(first_page()->evaluate("document.readyState"));
  EXPECT_TRUE(el.is_string());
}

TEST_F(CdpCeiling, ABrowserIsReapedWhenItsContextGoesWithoutAClose) {
  ctx = launch(options());
  // The process id is saved first, since it can no longer be asked for once the context is gone.
  auto pid = ctx->pid();
  ASSERT_GT(pid, 0);
  ctx.reset();
  EXPECT_TRUE(zv::testkit::wait_until([&] { return reaped(pid); }, std::chrono::seconds(25)));
}

TEST_F(CdpCeiling, AKilledBrowserLeavesNoZombieAndACleanCloseLeavesNoFolders) {
  auto o = options();
  auto tmp = fs::path(o.env.at("TMPDIR"));
  ctx = launch(o);
  auto pid = ctx->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The loop has to run for the lost connection to be noticed, hence pumping instead of sleeping.
  ASSERT_TRUE(pump_until([&] { return !ctx->is_connected(); }));
  EXPECT_TRUE(pump_until([&] { return reaped(pid); }));
  // A killed browser leaves its temporary folders (in the test's own folder, which goes
  // with the test); a cleanly closed one takes them with it.
  for (auto& e : fs::directory_iterator(tmp)) fs::remove_all(e.path());

  ctx = launch(o);
  pid = ctx->pid();
  run(ctx->close());
  // Checked at once, without waiting: `close()` may complete only after the process has been
  // reaped.
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
