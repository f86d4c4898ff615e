// Phase 3's audio step: NotebookLM generates one audio overview of the requested length in the
// run's notebook (or one already there is adopted), the step waits until the page shows it
// finished, downloads it into the run folder's `podcasts/`, converts it to MP3, publishes its
// link and uploads it with its `audios` record.
//
//   Record r = co_await run_phase3_audio(browser, client, notebook_url, run_dir, false, "long");
//   // {"audio_path": path or null, "audio_overview_url": text}; an early end holds only
//   // "audio_path" (null)
//
// The page route goes first everywhere; computer use only where it cannot do the job. No
// Studio card is ever deleted and the body of an audio card is never clicked. The completion
// wait ends on a verdict, a stop, a sign-in pause that ends the run's NotebookLM work, or after
// twice the upper typical time of the length generated (active time, one WARN line); a browser
// that disappears mid-wait raises after `_runtime.last_failure_kind` is set.
#pragma once

#include <asio.hpp>

#include <filesystem>
#include <string>

#include "browser/browser.hpp"
#include "core/llm/anthropic.hpp"
#include "core/record.hpp"

namespace zv::phases {

asio::awaitable<Record> run_phase3_audio(browser::BrowserPtr browser,
                                         const core::llm::AnthropicClient* cua_client,
                                         std::string notebook_url, std::filesystem::path queue_dir,
                                         bool verbose = false, std::string podcast_length = "long",
                                         bool prefer_existing_audio = false);

// The second half, past the completion wait: download, conversion, Studio check, share link,
// upload. Runs the download and share link only when `audio_done`.
asio::awaitable<Record> _phase3_audio_deliver(browser::BrowserPtr browser,
                                              const core::llm::AnthropicClient* cua_client,
                                              std::string notebook_url, std::filesystem::path queue_dir,
                                              bool verbose, std::string podcast_length, bool audio_done);

// A download's suggested name made safe for `podcasts/`: characters other than word
// characters, ".", "-" and the blank dropped (so every other white space and every path
// separator goes), the ends trimmed; empty, ".", ".." or a name starting with "." gives
// "audio_overview.m4a".
std::string _audio_clean_name(const std::string& suggested);

// The completion wait's ceiling in minutes: twice the upper typical time of the length as it
// is generated (short 20, default 40, long and anything else 90).
int _audio_wait_ceiling_min(const std::string& podcast_length);

}  // namespace zv::phases
