// Phase 3's audio step on the notebook fixture page, with the loopback Anthropic peer as the
// model and real ffmpeg: generation, the completion wait and its ways out, the download
// through the card's menu into `podcasts/`, the MP3 and the share link.
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <algorithm>
#include <thread>

#include "cdp/browser_context.hpp"
#include "cdp/download.hpp"
#include "control/controls.hpp"
#include "control/runtime.hpp"
#include "core/fileio.hpp"
#include "core/login_marker.hpp"
#include "core/loop.hpp"
#include "core/proc.hpp"
#include "core/record_fields.hpp"
#include "phases/audio/audio_overview.hpp"
#include "phases/notebooklm/audio_probes.hpp"
#include "tests/browser/session_harness.hpp"
#include "testkit/wait_clocks.hpp"

namespace zv::phases {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FixtureServer;
namespace anthropic = peers::anthropic;

const std::string kNb = "https://notebooklm.google.com/notebook/nb-1";

// Fixed places, so the peer's clicks land: Generate (160, 320), the card's ⋮ (420, 220),
// Download (550, 320), a second Download (550, 380).
const std::string kCreate =
    "<basic-create-artifact-button><span data-generate data-mark=\"create-body\">audio_magic_eraser Audio Overview</span>"
    "<button aria-label=\"Customise Audio Overview\" data-open data-mark=\"customise\">edit</button><template>"
    "<button data-generate data-mark=\"generate\" style=\"position:fixed;left:100px;top:300px;width:120px;"
    "height:40px\">Generate</button></template></basic-create-artifact-button>";
const std::string kCard =
    "<artifact-library-item><span>audio_magic_eraser</span> Solar storage · Deep dive · 3 sources"
    "<button aria-label=\"More\" data-expand data-open data-mark=\"more\" style=\"position:fixed;left:400px;"
    "top:200px;width:40px;height:40px\">⋮</button><template><div role=\"menu\" style=\"position:fixed;left:450px;"
    "top:250px;width:200px\"><button role=\"menuitem\" data-share data-mark=\"share\">Share</button>"
    "<a role=\"menuitem\" href=\"/podcast.m4a\" download data-mark=\"download\" style=\"position:fixed;"
    "left:450px;top:300px;width:200px;height:40px\">Download</a>"
    "<a role=\"menuitem\" href=\"/podcast2.m4a\" download data-mark=\"download2\" style=\"position:fixed;"
    "left:450px;top:360px;width:200px;height:40px\">Download again</a>"
    "<button role=\"menuitem\" data-mark=\"delete\">Delete</button></div></template></artifact-library-item>";
const std::string kDialog =
    "<mat-dialog-container role=\"dialog\"><h2>Share notebook</h2><span>Notebook access</span>"
    "<div aria-selected=\"true\">Anyone with the link</div><input readonly value=\"" + kNb +
    "\"><button data-mark=\"done\">Done</button></mat-dialog-container>";

std::string studio(const std::string& items) {
  return "<div id=\"sources\"><source-item>report.md</source-item><p>Field survey still in progress.</p></div>"
         "<studio-panel>" + kCreate + "<artifact-library>" + items + "</artifact-library></studio-panel>";
}

// The scaled clock whose "now" a test can move on at a stroke: half an hour of pause in a moment.
struct LeapClock : testkit::ScaledClock {
  explicit LeapClock(int divisor) : ScaledClock(divisor) {}
  Clock::time_point now() override { return Clock::now() + leap; }
  Clock::duration leap{};
};

class AudioStep : public testkit::CuaSessionTest {
 protected:
  void SetUp() override {
    m4a_ = make_m4a();
    server.handle("/podcast.m4a", [this](const testkit::FixtureRequest&) { return m4a("Solar storage (draft).m4a"); });
    server.handle("/podcast2.m4a", [this](const testkit::FixtureRequest&) { return m4a("second.m4a"); });
    server.handle("/taken.m4a", [this](const testkit::FixtureRequest&) { return m4a("taken.m4a"); });
    ASSERT_NO_FATAL_FAILURE(prepare());
    server.serve_prefix("notebooklm.google.com", "/notebook/", "notebook.html");
    open_session(true);
    control::_controls.reset();
    control::_runtime.last_failure_kind.clear();
    _NLM_CANARY_STATE.clear();
    run_dir = home() / "run";
    fs::create_directories(run_dir);
    cl = client();
  }
  void TearDown() override {
    clock.reset();
    control::_controls.reset();
    close_session();
  }
  testkit::FixtureResponse m4a(const std::string& name) {
    testkit::FixtureResponse r;
    r.content_type = "audio/mp4";
    r.body = m4a_;
    r.headers["Content-Disposition"] = "attachment; filename=\"" + name + "\"";
    return r;
  }
  // Two seconds of tone in an MP4 audio container, made by ffmpeg.
  static std::string make_m4a() {
    const fs::path out = fs::temp_directory_path() / ("zv-audio-" + std::to_string(::getpid()) + ".m4a");
    const std::string cmd = "ffmpeg -y -loglevel error -f lavfi -i sine=frequency=440:duration=2 -c:a aac '" +
                            out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string bytes = core::read_file(out).value_or("");
    fs::remove(out);
    return bytes;
  }
  cdp::PagePtr show(Record state, const std::string& path = "/notebook/nb-1") {
    state["dialog"] = kDialog;
    server.set_state("notebooklm-notebook", state);
    run(b->navigate(FixtureServer::url("notebooklm.google.com", path)));
    auto page = b->page;
    EXPECT_TRUE(testkit::pump_until([&] {
      try {
        return run(page->evaluate("() => document.body && document.body.dataset.ready === '1'")) == true;
      } catch (const std::exception&) {
        return false;
      }
    }));
    return page;
  }
  std::string data(const std::string& key) {
    return run(b->page->evaluate("(k) => document.body.dataset[k]", Record(key))).get<std::string>();
  }
  std::vector<std::string> podcast_files() {
    std::vector<std::string> out;
    if (!fs::exists(run_dir / "podcasts")) return out;
    for (auto& e : fs::directory_iterator(run_dir / "podcasts")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  Record step(bool prefer_existing = false, const std::string& length = "long", bool with_client = true) {
    return run(run_phase3_audio(b, with_client ? &*cl : nullptr, kNb, run_dir, false, length, prefer_existing));
  }
  void push_download(bool twice = false) {
    peer.push(anthropic::computer(anthropic::left_click(420, 220), "Open the menu"));
    peer.push(anthropic::computer(anthropic::left_click(550, 320), "Download"));
    if (twice) peer.push(anthropic::computer(anthropic::left_click(550, 380), "Download again"));
    peer.push(anthropic::text("Downloaded."));
  }

  // Resumes the paused run once its pause wait has begun, the clock `leap` further on.
  asio::awaitable<void> resume_when_waiting(LeapClock* clock, std::chrono::minutes leap) {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count("[INFO] Pipeline paused — waiting for resume or stop...") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      poll.expires_after(10ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    clock->leap += leap;
    control::_controls.request_resume();
  }

  std::string m4a_;
  fs::path run_dir;
  std::optional<testkit::ScaledClock> clock;
  std::optional<core::llm::AnthropicClient> cl;
};

TEST_F(AudioStep, GeneratesWaitsOnThePageDownloadsThroughTheMenuAndKeepsOnlyTheMp3) {
  clock.emplace(20);
  auto page = show({{"page", studio("")}, {"audio_card", kCard}, {"audio_ready_ms", 1500}});
  peer.push(anthropic::computer(anthropic::left_click(160, 320), "Generate"));
  peer.push(anthropic::text("generating"));
  push_download(true);
  const size_t from = lines().size();
  Record r = step();
  auto got = lines_since(from);

  EXPECT_EQ(data("generates"), "1");
  EXPECT_THAT(data("clicks"), Not(HasSubstr("delete")));
  EXPECT_THAT(data("clicks"), HasSubstr("share"));
  EXPECT_EQ(podcast_files(), (std::vector<std::string>{"Solar storage draft.mp3"}));
  EXPECT_EQ(r["audio_path"], (run_dir / "podcasts" / "Solar storage draft.mp3").string());
  EXPECT_EQ(r["audio_overview_url"], kNb);
  EXPECT_THAT(got, Contains("[INFO] Audio generation complete ✓ (DOM-detected)"));
  EXPECT_THAT(got, Contains("[INFO] Audio downloaded via Playwright: Solar storage draft.m4a"));
  EXPECT_THAT(got, Contains("[INFO] [Phase3] A further download was not kept (one podcast per run): second.m4a"));
  EXPECT_THAT(got, Contains("[INFO] [Audio] audio ⋮ opened via 'audio-card' ('button[aria-label=\"More\"]')"));
  EXPECT_THAT(got, Contains("[INFO] Audio overview link: " + kNb));
  EXPECT_THAT(got, Contains(HasSubstr("Pre-flight inventory: 0 ready + 0 generating audio card(s), generating=False")));
}

TEST_F(AudioStep, OneReadyCardIsReusedWithoutGenerateOrFirstWait) {
  clock.emplace(20);
  show({{"page", studio(kCard)}});
  push_download();
  const size_t from = lines().size();
  Record r = step();
  auto got = lines_since(from);
  EXPECT_EQ(data("generates"), "0");
  EXPECT_EQ(clock->count(120s), 0u);
  EXPECT_EQ(peer.request_count(), 3u);  // the download mission alone
  EXPECT_EQ(podcast_files(), (std::vector<std::string>{"Solar storage draft.mp3"}));
  EXPECT_THAT(got, Contains("[INFO] [Phase3] Pre-flight: 1 audio card already present — reusing it (download only, "
                            "no Generate)"));
}

// A notebook whose audio card is not inside the Studio panel: the share link comes from the
// notebook's own Share button, and the menu's reason (longer than a short string) is logged whole.
TEST_F(AudioStep, ACardOutsideTheStudioPanelIsSharedThroughTheNotebooksOwnShareButton) {
  clock.emplace(20);
  std::string loose = kCard;
  loose.replace(loose.find("<artifact-library-item>"), 23, "<div class=\"loose\">");
  loose.replace(loose.rfind("</artifact-library-item>"), 24, "</div>");
  show({{"page", "<button aria-label=\"Share notebook\" data-share data-mark=\"notebook-share\">Share</button>" +
                     loose}});
  push_download();
  const size_t from = lines().size();
  Record r = run(_phase3_audio_deliver(b, &*cl, kNb, run_dir, false, "long", true));
  auto got = lines_since(from);
  EXPECT_EQ(podcast_files(), (std::vector<std::string>{"Solar storage draft.mp3"}));
  EXPECT_EQ(r["audio_overview_url"], kNb);
  EXPECT_THAT(data("clicks"), HasSubstr("notebook-share"));
  EXPECT_THAT(got, Contains("[INFO] [Audio] audio ⋮ not used (no_scoped_trigger) — using the notebook-level Share "
                            "button, which yields the same notebook link"));
  EXPECT_THAT(got, Contains("[INFO] Audio overview link: " + kNb));
}

TEST_F(AudioStep, ADownloadTheBrowserFailedLeavesThePodcastToTheNextOne) {
  clock.emplace(20);
  // The menu's first Download never ends and the browser gives it up; the second brings the file.
  std::string card = kCard;
  const std::string first = "href=\"/podcast.m4a\"";
  card.replace(card.find(first), first.size(),
               "href=\"/__fixture/download?name=broken.m4a&amp;body=x&amp;repeat=4096&amp;stall=1\"");
  show({{"page", studio(card)}});
  std::atomic<bool> failed{false};
  const auto id = b->context->on_download([&failed](cdp::DownloadPtr d) {
    if (d->suggested_filename() != "broken.m4a") return;
    d->cancel();
    failed = true;
  });
  peer.push(anthropic::computer(anthropic::left_click(420, 220), "Open the menu"));
  peer.push(anthropic::computer(anthropic::left_click(550, 320), "Download"));
  // The second click only once the first download has failed.
  auto again = anthropic::computer(anthropic::left_click(550, 380), "Download again");
  again.on_answer = [&failed] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!failed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  };
  peer.push(again);
  peer.push(anthropic::text("Downloaded."));
  const size_t from = lines().size();
  Record r = step();
  b->context->remove_listener(id);
  auto got = lines_since(from);
  EXPECT_TRUE(failed);
  EXPECT_EQ(podcast_files(), (std::vector<std::string>{"second.mp3"}));
  EXPECT_EQ(r["audio_path"], (run_dir / "podcasts" / "second.mp3").string());
  EXPECT_THAT(got, Contains("[WARN] [Phase3] A download failed in the browser (canceled): broken.m4a"));
  EXPECT_THAT(got, Contains("[INFO] Audio downloaded via Playwright: second.m4a"));
  EXPECT_THAT(got, Not(Contains(HasSubstr("A further download was not kept"))));
  EXPECT_THAT(got, Not(Contains(HasSubstr("Download save failed"))));
}

TEST_F(AudioStep, ADownloadWhoseSaveFailedLeavesThePodcastToTheNextOne) {
  clock.emplace(20);
  show({{"page", studio(kCard)}});
  // A folder where the first download's file would go: its copy into `podcasts/` fails.
  fs::create_directories(run_dir / "podcasts" / "Solar storage draft.m4a");
  const std::string failed = "[WARN] Download save failed: ";
  auto save_failed = [this, failed] {
    for (const auto& l : lines())
      if (l.rfind(failed, 0) == 0) return true;
    return false;
  };
  peer.push(anthropic::computer(anthropic::left_click(420, 220), "Open the menu"));
  peer.push(anthropic::computer(anthropic::left_click(550, 320), "Download"));
  // The second click only once the first download's save has failed.
  auto again = anthropic::computer(anthropic::left_click(550, 380), "Download again");
  again.on_answer = [save_failed] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!save_failed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  };
  peer.push(again);
  peer.push(anthropic::text("Downloaded."));
  const size_t from = lines().size();
  Record r = step();
  auto got = lines_since(from);
  EXPECT_EQ(r["audio_path"], (run_dir / "podcasts" / "second.mp3").string());
  EXPECT_TRUE(fs::is_regular_file(run_dir / "podcasts" / "second.mp3"));
  EXPECT_THAT(got, Contains(HasSubstr(failed + "save_as " + (run_dir / "podcasts" / "Solar storage draft.m4a").string())));
  EXPECT_THAT(got, Contains("[INFO] Audio downloaded via Playwright: second.m4a"));
  EXPECT_THAT(got, Not(Contains(HasSubstr("A further download was not kept"))));
}

// Holds every thread of the blocking pool from `start` until `release` (or its end), so a copy
// posted there meanwhile waits.
class PoolHold {
 public:
  // More jobs than the pool has threads on any machine (it has one a core, at least four): the
  // ones beyond its threads wait in its queue ahead of anything posted later.
  void start() {
    const unsigned jobs = std::max(64u, 2 * std::thread::hardware_concurrency() + 8);
    for (unsigned i = 0; i < jobs; ++i)
      asio::post(core::blocking_pool(), [st = state_] {
        std::unique_lock lk(st->mu);
        st->cv.wait(lk, [&] { return st->released; });
      });
  }
  void release() {
    std::lock_guard lk(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }
  ~PoolHold() { release(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(AudioStep, ADownloadThatFinishesWhileTheFirstSaveFailsIsKept) {
  clock.emplace(20);
  show({{"page", studio(kCard)}});
  // A folder where the first download's file would go: its copy into `podcasts/` fails, and it
  // waits behind the held pool until the second download has finished and come to the slot.
  fs::create_directories(run_dir / "podcasts" / "Solar storage draft.m4a");
  PoolHold hold;
  const auto id = b->context->on_download([&hold](cdp::DownloadPtr d) {
    if (d->suggested_filename() == "Solar storage (draft).m4a") hold.start();
  });
  const std::string waits = "[INFO] [Phase3] A download finished while another is being saved \u2014 waiting for that "
                            "save: second.m4a";
  const std::string dropped = "[INFO] [Phase3] A further download was not kept (one podcast per run): second.m4a";
  std::thread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count(waits) == 0 && count(dropped) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    hold.release();
  });
  push_download(true);
  const size_t from = lines().size();
  Record r = step();
  releaser.join();
  b->context->remove_listener(id);
  auto got = lines_since(from);
  EXPECT_THAT(got, Contains(waits));
  EXPECT_THAT(got, Contains(HasSubstr("[WARN] Download save failed: save_as " +
                                      (run_dir / "podcasts" / "Solar storage draft.m4a").string())));
  EXPECT_THAT(got, Contains("[INFO] Audio downloaded via Playwright: second.m4a"));
  EXPECT_THAT(got, Not(Contains(dropped)));
  EXPECT_EQ(r["audio_path"], (run_dir / "podcasts" / "second.mp3").string());
  EXPECT_TRUE(fs::is_regular_file(run_dir / "podcasts" / "second.mp3"));
}

// Polls `done` on the loop's timers, for at most 20 s.
asio::awaitable<void> wait_until(std::function<bool()> done) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(10ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
}

// A download whose save ends only after the wait for it was given up never lands in
// `podcasts/`: neither after "Couldn't save the audio file" nor beside the file taken from the
// browser's own downloads (one begun in another tab). The menu's download is held until the step
// has given it up, and the step goes on only once it has ended and once a save of it would have
// been on its way; or the download ends in time and its copy waits behind a busy blocking pool
// until after the give-up.
TEST_F(AudioStep, ADownloadEndingAfterItsSaveWasGivenUpNeverLands) {
  struct Case {
    const char* name;
    bool another_tab;  // a download of another tab finishes during the wait
    std::vector<std::string> podcasts;
    bool card;
    bool held_copy = false;  // the menu's download ends at once; the pool holds its copy
  } cases[] = {
      {"nothing else was downloaded: the card", false, {}, true},
      {"another tab's download was taken", true, {"taken.mp3"}, false},
      {"the copy waited on the pool past the give-up; another tab's earlier download was taken", true,
       {"taken.mp3"}, false, true},
  };
  const std::string given_up = "[WARN] Download event not received \u2014 checking the browser's own downloads...";
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    clock.emplace(20);
    fs::remove_all(run_dir / "podcasts");
    control::_controls.reset();
    const std::string key = "late" + std::to_string(round);
    std::string card = kCard;
    const std::string first = "href=\"/podcast.m4a\"";
    card.replace(card.find(first), first.size(),
                 "href=\"/__fixture/download?name=late.m4a&amp;body=x&amp;repeat=4096" +
                     (c.held_copy ? std::string() : "&amp;hold=" + key) + "\"");
    show({{"page", studio(card)}});
    const size_t from = lines().size();
    const auto given_up_seen = [&] {
      auto l = lines_since(from);
      return std::count(l.begin(), l.end(), given_up) > 0;
    };
    cdp::DownloadPtr late, taken;
    PoolHold hold;
    const auto id = b->context->on_download([&](cdp::DownloadPtr d) {
      if (d->suggested_filename() == "late.m4a") {
        late = d;
        if (c.held_copy) hold.start();
      }
      if (d->suggested_filename() == "taken.m4a") taken = d;
    });
    const auto take_in_another_tab = [&]() -> asio::awaitable<void> {
      auto tab = co_await b->context->new_page();
      try {
        co_await tab->goto_(FixtureServer::url("notebooklm.google.com", "/taken.m4a"));
      } catch (const std::exception&) {
        // a load that becomes a download ends the navigation
      }
      co_await wait_until([&] { return taken && taken->finished(); });
      co_await tab->close();
    };
    bool opened = false, released = false;
    clock->on_sleep = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      if (c.held_copy) co_return;
      if (c.another_tab && !opened && d == 30s && !given_up_seen()) {
        // The wait for the menu's download: another tab's download finishes meanwhile.
        opened = true;
        co_await take_in_another_tab();
      } else if (!released && given_up_seen()) {
        // The first sleep after the give-up: the held download ends, and a save of it, were one
        // still on its way, would have copied it by the time a copy posted after it is done.
        released = true;
        server.release(key);
        co_await wait_until([&] { return late && late->finished(); });
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
        if (late) co_await late->save_as(home() / "late-copy.m4a");
      }
    };
    std::thread releaser;
    core::Task other_tab;
    core::Event took;
    const auto take_then_tell = [&]() -> asio::awaitable<void> {
      co_await take_in_another_tab();
      took.set();
    };
    if (c.held_copy) {
      // Another tab's download finishes before the menu's begins; the pool is released once the
      // step has given the menu's save up, with its copy still queued there.
      auto open_menu = anthropic::computer(anthropic::left_click(420, 220), "Open the menu");
      open_menu.on_answer = [&] {
        core::post_to_loop([&] { other_tab = core::Task::start(take_then_tell()); });
        took.wait_blocking(20s);
      };
      peer.push(open_menu);
      peer.push(anthropic::computer(anthropic::left_click(550, 320), "Download"));
      peer.push(anthropic::text("Downloaded."));
      releaser = std::thread([&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!given_up_seen() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        hold.release();
        released = true;
      });
    } else {
      push_download();
    }
    Record r = step();
    if (releaser.joinable()) releaser.join();
    // A copy posted now comes after the given-up one on the pool.
    if (c.held_copy && late) run(late->save_as(home() / "late-copy.m4a"));
    clock.reset();
    b->context->remove_listener(id);
    auto got = lines_since(from);
    EXPECT_TRUE(released);
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->finished());
    EXPECT_EQ(podcast_files(), c.podcasts);
    EXPECT_THAT(got, Contains(given_up));
    EXPECT_THAT(got, Not(Contains(HasSubstr("Audio downloaded via Playwright"))));
    const Record& card_shown = control::_controls.last_phase_card;
    if (c.card) {
      EXPECT_EQ(r["audio_path"], nullptr);
      EXPECT_EQ(core::text_at(card_shown, "title"), "Couldn't save the audio file");
      EXPECT_EQ(card_shown["phase"], 3);
    } else {
      EXPECT_EQ(r["audio_path"], (run_dir / "podcasts" / "taken.mp3").string());
      EXPECT_THAT(got, Contains("[INFO] Audio found in the browser's downloads: taken.m4a"));
      EXPECT_TRUE(card_shown.is_null());
    }
  }
}

TEST_F(AudioStep, EarlyEndsReturnTheBareResult) {
  clock.emplace(20);
  struct Case {
    const char* what;
    std::string start_path;
    bool prefer_existing;
    std::string reply;  // the generate mission's answer; empty: none asked
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a retry with no card, the tab on another notebook first", "/notebook/other", true, "",
       {"[WARN] [Phase3] Tab shows another notebook ('" + FixtureServer::url("notebooklm.google.com",
                                                                             "/notebook/other") +
            "') — loading this run's notebook",
        "[WARN] [Phase3] Retry with 0 audio cards — NOT regenerating (download-only retry policy bounds "
        "accumulation); audio unavailable this attempt"}},
      {"an abort with no card phrase", "/notebook/nb-1", false, "ABORT: no Generate button here\nmore",
       {"[ERROR] [Phase3] Audio generation aborted by CUA: no generate button here"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    show({{"page", studio("")}}, c.start_path);
    if (!c.reply.empty()) peer.push(anthropic::text(c.reply));
    const size_t from = lines().size();
    Record r = step(c.prefer_existing);
    auto got = lines_since(from);
    EXPECT_EQ(r, (Record{{"audio_path", nullptr}}));
    for (auto& l : c.lines) EXPECT_THAT(got, Contains(l));
    EXPECT_THAT(b->current_url(), HasSubstr("/notebook/nb-1"));
    EXPECT_TRUE(podcast_files().empty());
  }
}

TEST_F(AudioStep, AnAbortNamingACardGoesOnAndAFailedDownloadStillSeeksTheLinkWithoutForeignFiles) {
  clock.emplace(20);
  // Another program's fresh audio file in the home Downloads folder (HOME is the test home) is never taken.
  fs::create_directories(home() / "Downloads");
  core::write_file_in_place(home() / "Downloads" / "fresh.m4a", m4a_);
  show({{"page", studio("")}, {"audio_card", kCard}, {"audio_ready_ms", 500}});
  peer.push(anthropic::computer(anthropic::left_click(160, 320), "Generate"));
  peer.push(anthropic::text("abort: misclick started a default audio"));
  peer.push(anthropic::text("abort: no download control"));
  const size_t from = lines().size();
  Record r = step();
  auto got = lines_since(from);
  EXPECT_THAT(got, Contains(HasSubstr("indicates an audio card exists — proceeding to poll + download it")));
  EXPECT_THAT(got, Contains("[WARN] Download event not received — checking the browser's own downloads..."));
  EXPECT_EQ(r["audio_path"], nullptr);
  EXPECT_EQ(r["audio_overview_url"], kNb);
  EXPECT_TRUE(podcast_files().empty());
  EXPECT_TRUE(fs::exists(home() / "Downloads" / "fresh.m4a"));
}

TEST_F(AudioStep, AStopInTheFirstWaitEndsEarly) {
  clock.emplace(20);
  clock->on_sleep = [](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d == 10s) control::_controls.request_stop();
    co_return;
  };
  show({{"page", studio("")}, {"audio_ready_ms", -1}});
  peer.push(anthropic::computer(anthropic::left_click(160, 320), "Generate"));
  peer.push(anthropic::text("generating"));
  const size_t from = lines().size();
  Record r = step();
  EXPECT_EQ(r, (Record{{"audio_path", nullptr}}));
  EXPECT_THAT(lines_since(from), Contains("[WARN] [Phase3] STOP during initial wait — aborting"));
}

TEST_F(AudioStep, AClosedBrowserMidWaitRaisesWithItsFailureKind) {
  for (bool marker : {false, true}) {
    SCOPED_TRACE(marker ? "a live login marker" : "no marker");
    clock.emplace(20);
    if (marker) core::_write_login_marker();
    show({{"page", studio("")}, {"audio_ready_ms", -1}});
    control::_runtime.last_failure_kind.clear();
    // The first slice of the first wait closes the tab.
    auto page = b->page;
    clock->on_sleep = [page](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      if (d == 10s && !page->is_closed()) co_await page->close();
    };
    std::string what;
    try {
      step(false, "long", false);
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    core::_clear_login_marker();
    clock.reset();
    EXPECT_EQ(control::_runtime.last_failure_kind, marker ? "login_interrupt" : "browser_crash");
    EXPECT_EQ(what, marker ? "research browser closed by the login command (login interrupt)"
                           : "research browser closed mid-audio-poll (browser crash)");
    run(b->new_tab());
  }
}

TEST_F(AudioStep, APlaceholderThatNeverFinishesEndsTheWaitAtTheCeiling) {
  testkit::FastClock fast(200);
  show({{"page", studio("<div>Generating Audio Overview…</div>")}});
  const size_t from = lines().size();
  Record r = step(false, "short", false);
  auto got = lines_since(from);
  EXPECT_EQ(r, (Record{{"audio_path", nullptr}, {"audio_overview_url", ""}}));
  EXPECT_THAT(got, Contains("[WARN] [Phase3] Audio overview still unfinished after 20 min (twice the typical upper "
                            "time) — leaving the wait without audio"));
  EXPECT_THAT(got, Contains("[INFO] Audio already generating — skipping Generate click"));
}

TEST_F(AudioStep, APauseLongerThanTheCeilingIsNoTimeOfTheWait) {
  // A short overview (20 min ceiling) still generating when the user pauses for half an hour:
  // after the resume the wait goes on, and the overview that then finishes is taken.
  LeapClock leap(100);
  show({{"page", studio("<div>Generating Audio Overview…</div>")}});
  bool paused = false, ready = false;
  const std::string passes = "[INFO] [Phase3] Audio still generating...";
  leap.on_sleep = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    if (d != 10s) co_return;
    if (!paused && count_prefix(passes) == 1) {
      // The first slice of the first poll wait.
      paused = true;
      control::_controls.request_pause();
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, resume_when_waiting(&leap, 30min), asio::detached);
    } else if (paused && !ready && count_prefix(passes) == 2) {
      ready = true;  // the pass after the resume has seen it still generating
      server.set_state("notebooklm-notebook", {{"page", studio(kCard)}, {"dialog", kDialog}});
    }
  };
  const size_t from = lines().size();
  step(false, "short", false);
  auto got = lines_since(from);
  EXPECT_TRUE(paused);
  EXPECT_TRUE(ready);
  EXPECT_THAT(got, Contains("[INFO] Resumed from pause"));
  EXPECT_THAT(got, Contains("[INFO] Audio generation complete ✓ (DOM-detected)"));
  EXPECT_THAT(got, Not(Contains(HasSubstr("Audio overview still unfinished"))));
}

TEST(AudioCleanName, KeepsWordsBlanksDotsAndHyphensOnly) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Solar: storage?.m4a", "Solar storage.m4a"},
      {"a_b-c d.e.m4a", "a_b-c d.e.m4a"},
      {"Überblick – Speicher.m4a", "Überblick  Speicher.m4a"},
      {"../../etc/passwd", "audio_overview.m4a"},
      {"a/b.m4a", "ab.m4a"},
      {"line\nbreak\tand tab.m4a", "linebreakand tab.m4a"},
      {".hidden.m4a", "audio_overview.m4a"},
      {"..", "audio_overview.m4a"},
      {"?:*", "audio_overview.m4a"},
      {"   ", "audio_overview.m4a"},
  };
  for (const auto& c : cases) EXPECT_EQ(_audio_clean_name(c.in), c.out) << c.in;
  EXPECT_EQ(_audio_wait_ceiling_min("short"), 20);
  EXPECT_EQ(_audio_wait_ceiling_min("default"), 40);
  EXPECT_EQ(_audio_wait_ceiling_min("LONG"), 90);
}

}  // namespace
}  // namespace zv::phases
