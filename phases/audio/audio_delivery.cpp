// The audio step past its completion wait: the download into `podcasts/`, the MP3, the check
// of the Studio panel, the share link and the upload with its `audios` record.
#include <chrono>
#include <optional>
#include <vector>

#include "browser/cua/hotspot.hpp"
#include "browser/page_script.hpp"
#include "cdp/browser_context.hpp"
#include "cloud/documents.hpp"
#include "cloud/events.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/storage.hpp"
#include "control/failure_cards.hpp"
#include "core/console.hpp"
#include "core/loop.hpp"
#include "core/media.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "outside/prompts.hpp"
#include "phases/links/links.hpp"
#include "phases/links/notebooklm_share.hpp"
#include "phases/notebooklm/audio_menu.hpp"
#include "phases/audio/audio_overview.hpp"
#include "phases/notebooklm/audio_probes.hpp"
#include "phases/notebooklm/missions.hpp"

namespace zv::phases {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string _audio_clean_name(const std::string& suggested) {
  static const core::Regex drop("[^\\w .-]");
  std::string name = core::strip(drop.replace(suggested, ""));
  if (name.empty() || name == "." || name == ".." || name.front() == '.') return "audio_overview.m4a";
  return name;
}

namespace {

// The one-shot result of the download listener: the saved file.
// A download the browser failed claims nothing and decides nothing: a later one may still
// bring the file.
struct DownloadSlot {
  core::Event done;
  bool claimed = false;  // a save into `podcasts/` of a download that gave a file has begun
  bool given_up = false;  // the wait for the download ended: no save lands any more
  std::shared_ptr<core::Event> save_ended;  // set when the save that claimed the slot ends
  std::optional<fs::path> path;
};

// The listeners of one download stage and the save tasks they started; all gone on every exit.
struct DownloadWatch {
  cdp::PagePtr page;
  cdp::BrowserContextPtr context;
  cdp::ListenerId page_id = 0, context_id = 0;
  std::vector<core::Task> saves;
  std::vector<cdp::DownloadPtr> seen;  // every download of the browser since the watch began
  void remove_page_listener() {
    if (page && page_id) {
      try {
        page->remove_listener(page_id);
      } catch (const std::exception&) {
      }
    }
    page_id = 0;
  }
  ~DownloadWatch() {
    remove_page_listener();
    if (context && context_id) context->remove_listener(context_id);
    for (auto& t : saves) t.cancel();
  }
};

asio::awaitable<void> save_download(cdp::DownloadPtr d, fs::path dir, std::shared_ptr<DownloadSlot> slot) {
  const std::string name = _audio_clean_name(d->suggested_filename());
  try {
    auto finished = co_await d->path();
    if (!finished) {
      const auto why = co_await d->failure();
      core::log("[Phase3] A download failed in the browser (" + why.value_or("no file") + "): " + name, "WARN");
      co_return;
    }
    // A download that finished while another's save runs waits for that save's outcome: a
    // save that fails gives the slot back, and this file may then be the podcast.
    while (slot->claimed && !slot->done.is_set()) {
      core::log("[Phase3] A download finished while another is being saved — waiting for that save: " + name);
      const auto ended = slot->save_ended;
      co_await ended->wait();
    }
    if (slot->given_up) {
      co_await d->delete_();
      core::log("[Phase3] A download finished after its save was given up — not kept: " + name);
      co_return;
    }
    if (slot->claimed) {
      // `podcasts/` keeps one file: meta and resume take every file there for the podcast.
      co_await d->delete_();
      core::log("[Phase3] A further download was not kept (one podcast per run): " + name);
      co_return;
    }
    slot->claimed = true;
    auto ended = std::make_shared<core::Event>();
    slot->save_ended = ended;
    struct EndOnExit {
      std::shared_ptr<core::Event> e;
      ~EndOnExit() { e->set(); }
    } end_on_exit{ended};
    const fs::path dest = dir / name;
    try {
      co_await d->save_as(dest);
    } catch (...) {
      // A save that failed (disk full, no permission) keeps nothing and claims nothing: a later
      // download may still bring the podcast, else the browser's own downloads are tried.
      slot->claimed = false;
      std::error_code ec;
      if (fs::is_regular_file(dest, ec)) fs::remove(dest, ec);
      throw;
    }
    if (slot->given_up) {
      // The wait ended while the file was being saved: the run has gone on without it.
      slot->claimed = false;
      std::error_code ec;
      fs::remove(dest, ec);
      core::log("[Phase3] A download finished after its save was given up — not kept: " + name);
      co_return;
    }
    if (!slot->done.is_set()) {
      slot->path = dest;
      slot->done.set();
    }
    core::log("Audio downloaded via Playwright: " + dest.filename().string());
  } catch (...) {
    core::log("Download save failed: " + browser::ordinary_failure_text(), "WARN");
  }
}

// A finished download the browser reported anywhere since the watch began, copied into
// `dir`; none when there is none.
asio::awaitable<std::optional<fs::path>> take_reported_download(DownloadWatch& watch, fs::path dir) {
  for (auto& d : watch.seen) {
    if (!d->finished()) continue;
    std::optional<fs::path> src;
    try {
      src = co_await d->path();
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    if (!src) continue;
    const fs::path dest = dir / _audio_clean_name(d->suggested_filename());
    try {
      co_await d->save_as(dest);
    } catch (...) {
      core::log("Download save failed: " + browser::ordinary_failure_text(), "WARN");
      continue;
    }
    core::log("Audio found in the browser's downloads: " + dest.filename().string());
    co_return dest;
  }
  co_return std::nullopt;
}

std::string text_of(const Record& r) {
  return r.is_object() && r.contains("text") && r["text"].is_string() ? r["text"].get<std::string>() : "";
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<core::llm::AnthropicClient> client_of(const core::llm::AnthropicClient* c) {
  if (!c) return std::nullopt;
  return *c;
}

std::string py_str(const Record& r, const char* k) {
  if (!r.contains(k) || r[k].is_null()) return "None";
  return r[k].is_string() ? r[k].get<std::string>() : core::dumps(r[k]);
}

std::string quoted_rows(const Record& r, const char* k) {
  std::vector<std::string> out;
  if (r.contains(k) && r[k].is_array())
    for (auto& v : r[k])
      if (v.is_string()) out.push_back(v.get<std::string>());
  std::string s = "[";
  for (size_t i = 0; i < out.size(); ++i) s += (i ? ", '" : "'") + out[i] + "'";
  return s + "]";
}

asio::awaitable<void> escape(cdp::PagePtr page) {
  co_await page->keyboard().press("Escape");
  co_await core::sleep_for(500ms);
}

asio::awaitable<void> notebook_share_fallback(cdp::PagePtr page, std::string why) {
  core::log("[Audio] audio ⋮ not used (" + why +
            ") — using the notebook-level Share button, which yields the same notebook link");
  co_await browser::eval_script(page,
                                "() => { const b = document.querySelector('button[aria-label*=\"Share\"], "
                                "button[aria-label*=\"share\"]'); if (b) b.click(); return ''; }");
  co_await core::sleep_for(2s);
}

}  // namespace

asio::awaitable<Record> _phase3_audio_deliver(browser::BrowserPtr browser,
                                              const core::llm::AnthropicClient* cua_client,
                                              std::string notebook_url, fs::path queue_dir, bool verbose,
                                              std::string podcast_length, bool audio_done) {
  std::optional<fs::path> audio_path;
  if (!audio_done) co_return Record{{"audio_path", nullptr}, {"audio_overview_url", ""}};

  const fs::path podcasts = queue_dir / "podcasts";
  fs::create_directories(podcasts);

  // Re-anchor on this run's notebook.
  {
    std::string cur;
    try {
      cur = browser->current_url();
    } catch (const std::exception&) {
      cur.clear();
    }
    const std::string want = _nlm_notebook_id(notebook_url);
    if (!want.empty() && _nlm_notebook_id(cur) != want) {
      core::log("[Phase3] Download re-anchor: page drifted to '" + core::cut_chars(cur, 70) +
                    "' — navigating back to this notebook",
                "WARN");
      try {
        co_await browser->navigate(notebook_url);
        co_await core::sleep_for(5s);
      } catch (...) {
        core::log("[Phase3] Download re-anchor navigate failed: " + browser::ordinary_failure_text(), "WARN");
      }
    }
  }

  const NlmAudioPick pick = co_await _pick_nlm_audio_card(browser->page, podcast_length);
  std::optional<int> target_ord;
  if (pick.count > 1) target_ord = pick.target_ordinal;
  core::log("[Phase3] Download target: ordinal=" + std::to_string(pick.target_ordinal) + "/" +
            std::to_string(pick.count) + " (ambiguous=" + (pick.ambiguous ? "True" : "False") + ", " + pick.reason +
            ")" + (target_ord ? "" : " — single card, default download"));
  if (pick.count > 0 && !pick.complete)
    core::log("[Phase3] Download picker found no COMPLETE card (" + std::to_string(pick.count) +
                  " in-flight) — best-effort download, may recover via retry",
              "WARN");

  auto slot = std::make_shared<DownloadSlot>();
  DownloadWatch watch;
  watch.page = browser->page;
  watch.context = browser->context;
  {
    DownloadWatch* w = &watch;
    watch.page_id = watch.page->on_download([w, podcasts, slot](cdp::DownloadPtr d) {
      w->saves.push_back(core::Task::start(save_download(std::move(d), podcasts, slot)));
    });
    if (watch.context)
      watch.context_id = watch.context->on_download([w](cdp::DownloadPtr d) { w->seen.push_back(std::move(d)); });
  }

  cloud::emit_event("agent_progress", Record(3), "notebooklm",
                    Record{{"status", "downloading"},
                           {"stage", "podcast"},
                           {"progress", "Downloading audio file from NotebookLM…"}});
  auto ticker = cloud::start_narration_ticker(3, "notebooklm", "Downloading audio overview from NotebookLM", 20);
  {
    Record dl;
    std::exception_ptr err;
    try {
      const std::string mission = outside::prompts::make_prompt_audio_download(podcast_length, target_ord);
      std::string hint = "download the completed audio overview via its ⋮/three-dot menu → Download (or a direct "
                         "download icon)";
      if (target_ord) hint += " — target ONLY entry #" + std::to_string(*target_ord) + " from the top";
      hint += ". Never click another entry's play/menu; never leave this notebook.";
      const auto client = client_of(cua_client);
      browser::HotspotStep step;
      step.hotspot_id = "audio-download";
      step.phase = 3;
      step.platform = "notebooklm";
      step.current_step = "download_audio_overview";
      step.context_hint = hint;
      step.expected_outcome = "the requested audio overview's .m4a file begins downloading";
      step.mission_prompt = mission;
      step.act_timeout_s = 120.0;
      step.cua_coro_factory = [client, browser, mission, verbose] {
        return _nlm_mission(client, browser, mission, "Download the audio file.", 8, verbose);
      };
      dl = co_await browser::_shadow_observed_cua(browser->page, std::move(step));
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      ticker.stop->set();
      if (!core::is_cancellation(err)) co_await cloud::stop_narration_ticker(ticker);
      std::rethrow_exception(err);
    }
    co_await cloud::stop_narration_ticker(ticker);
    const std::string dl_text = lower(text_of(dl));
    if (dl_text.find("abort:") != std::string::npos)
      core::log("[Phase3] Download CUA reported abort: " + core::cut_chars(dl_text, 160), "WARN");
  }

  const bool arrived = co_await slot->done.wait(core::io_bound(30s));
  if (arrived) {
    audio_path = slot->path;
    if (audio_path) {
      Record gt_entries{{"label", "audio download"}, {"scope", "studio-panel"}};
      browser::DomSuccess ok;
      ok.hotspot_id = "p3-audio-download";
      ok.phase = 3;
      ok.platform = "notebooklm";
      ok.current_step = "download_audio_overview";
      ok.dom_ground_truth = browser::_gt_from_box(nullptr, gt_entries);
      browser::_observe_dom_success(browser->page, ok);
    }
  } else {
    // No save that is still on its way lands after this: the browser's own downloads are the
    // last road, and a card may follow.
    slot->given_up = true;
    const std::vector<core::Task> pending = watch.saves;
    for (const auto& t : pending) t.cancel();
    for (const auto& t : pending) (void)co_await t.finished_within(core::io_bound(10s));
    core::log("Download event not received — checking the browser's own downloads...", "WARN");
    audio_path = co_await take_reported_download(watch, podcasts);
  }
  watch.remove_page_listener();

  if (!audio_path) {
    control::FailPhaseArgs card;
    card.title = "Couldn't save the audio file";
    card.details = "NotebookLM finished the audio but we couldn't download it. Retry to try again, or Skip it.";
    card.agent = "notebooklm";
    control::fail_phase(3, card);
  }

  if (audio_path && fs::exists(*audio_path)) {
    const fs::path src = *audio_path;
    auto job = [src] { return core::_transcode_audio_to_mp3(src); };
    audio_path = co_await core::run_blocking(std::move(job));
  }

  if (audio_path) {
    try {
      co_await core::sleep_for(2s);
      const int dd = co_await _count_nlm_deep_dive_cards(browser->page);
      const int total = co_await _count_nlm_audio_cards(browser->page);
      core::log("[Phase3] Post-cleanup inventory (" + podcast_length + "): " + std::to_string(dd) +
                " Deep Dive / " + std::to_string(total) + " total audio card(s)");
      if (total == 0) co_await _dump_nlm_audio_dom(browser->page, "post-cleanup");
      if (total < 1)
        core::log("[Phase3] Post-cleanup invariant warning (" + podcast_length + "): " + std::to_string(dd) +
                      " Deep Dive + " + std::to_string(total) +
                      " total — proceeding with share-link extract anyway since audio is already on disk",
                  "WARN");
    } catch (...) {
      core::log("[Phase3] Post-cleanup invariant check failed: " + browser::ordinary_failure_text(), "WARN");
    }
  }

  std::string link;
  try {
    cdp::PagePtr page = browser->page;
    Record menu = co_await _nlm_open_audio_menu(page);
    if (core::truthy(menu, "verified")) {
      core::log("[Audio] audio ⋮ opened via '" + py_str(menu, "via") + "' ('" + py_str(menu, "hook") + "')");
      std::vector<std::string> want = {"share", "share notebook"};
      Record row = co_await _nlm_menu_pick(page, want);
      if (row.contains("blocked") && row["blocked"].is_array() && !row["blocked"].empty())
        core::log("[Audio] menu pick refused destructive row(s): " + quoted_rows(row, "blocked"), "DEBUG");
      if (core::truthy(row, "clicked")) {
        co_await core::sleep_for(2s);
      } else {
        core::log("[Audio] no Share row in the audio ⋮ menu (" + py_str(row, "reason") + ": " +
                      quoted_rows(row, "rows") + ") — closing it",
                  "WARN");
        co_await escape(page);
        co_await notebook_share_fallback(page, "no Share row in the audio menu");
      }
    } else {
      if (core::truthy(menu, "opened")) {
        core::log("[Audio] a menu opened but not inside the Studio panel (outside=" + py_str(menu, "outside") +
                      ") — closing it",
                  "WARN");
        co_await escape(page);
      }
      std::string why = menu.contains("reason") && menu["reason"].is_string() ? menu["reason"].get<std::string>() : "";
      if (why.empty()) why = "unverified";
      co_await notebook_share_fallback(page, std::move(why));
    }
    auto [url, public_verified, access_set] = co_await _set_nlm_public_and_get_link(page, "Audio");
    link = url;
    if (public_verified)
      core::log("[Audio] Public share DOM-verified");
    else if (access_set)
      core::log("[Audio] access is 'Anyone with the link'; the strict DOM confirm was inconclusive — proceeding");
    else
      core::log("[Audio] access was NEITHER already public NOR set (control or option not found) — audio link may "
                "genuinely be private",
                "WARN");
    if (link.empty()) {
      try {
        const std::string cur = browser->current_url();
        if (is_notebooklm_url(cur)) link = cur;
      } catch (const std::exception&) {
      }
    }
    if (link.empty() && !notebook_url.empty()) link = notebook_url;
    co_await escape(page);
  } catch (...) {
    core::log("Audio overview link extraction failed: " + browser::ordinary_failure_text(), "WARN");
  }
  if (!link.empty()) {
    core::log("Audio overview link: " + link);
    co_await emit_validated_link(3, "notebooklm", link, "Audio Overview", "audio");
  } else {
    core::log("Audio overview link not found — using notebook URL as fallback", "WARN");
  }

  if (audio_path && fs::exists(*audio_path)) {
    try {
      const fs::path file = *audio_path;
      auto dur_job = [file] { return core::_audio_duration_sec(file); };
      const long long dur = co_await core::run_blocking(std::move(dur_job));
      if (dur <= 0)
        core::log("[Phase3] audio duration probe failed (tinytag + ffprobe) — writing durationSec=0; FE will "
                  "self-heal from media metadata",
                  "WARN");
      auto up_job = [file] { return cloud::upload_audio_to_storage(file); };
      const std::optional<std::string> audio_url = co_await core::run_blocking(std::move(up_job));
      const std::string stem = file.stem().string();
      std::string spaced = stem;
      for (auto& c : spaced)
        if (c == '_') c = ' ';
      const std::string display = cloud::smart_title(spaced);
      const long long dur_sec = dur > 0 ? dur : 0;
      auto save_job = [stem, display, dur_sec, audio_url] {
        cloud::save_audio_to_firestore(stem, display, dur_sec, audio_url);
      };
      co_await core::run_blocking(std::move(save_job));
      if (audio_url) {
        Record fields{{"label", "Podcast Audio (Storage)"}, {"phase", 3}, {"verified", true}};
        cloud::update_link_in_firestore("audio_file", *audio_url, fields);
      } else {
        core::log("[Phase3] Firebase Storage upload failed — audio still saved locally", "WARN");
      }
    } catch (...) {
      core::log("Audio Firestore/Storage sync failed: " + browser::ordinary_failure_text(), "WARN");
    }
  }

  Record result = Record::object();
  result["audio_path"] = audio_path ? Record(audio_path->string()) : Record(nullptr);
  result["audio_overview_url"] = link;
  co_return result;
}

}  // namespace zv::phases
