// What NotebookLM's Studio panel says about audio overviews: finished cards and overviews in
// flight counted, completion told from the page, the customise control opened without a
// click on the create button's body, one structural dump for the log, the notebook id of an
// address, and the card the download should take when several are shown.
//
//   int ready = co_await _count_nlm_audio_cards(page);
//   if (co_await _check_audio_complete_dom(page)) ...
//   NlmAudioPick pick = co_await _pick_nlm_audio_card(page, "long");
//
// A finished overview is a visible `artifact-library-item` whose text holds the icon ligature
// "audio_magic_eraser"; an overview in flight is a "Generating Audio Overview" placeholder in
// the artefact library. Each probe is one page script; a failed evaluation gives the neutral
// value (false, 0) and logs nothing. Cancellation passes.
#pragma once

#include <asio.hpp>

#include <set>
#include <string>

#include "cdp/page.hpp"

namespace zv::phases {

// Names of the one-time dumps already taken in this process; touched on the loop only.
extern std::set<std::string> _NLM_CANARY_STATE;

// True while the artefact library speaks of generating ("generating", "creating audio",
// "in progress"); false when the page has no artefact library or Studio panel. Report text
// elsewhere on the page never counts.
asio::awaitable<bool> _check_audio_generating(cdp::PagePtr page);
// An audio card is shown and no placeholder.
asio::awaitable<bool> _check_audio_complete_dom(cdp::PagePtr page);
// Ready audio cards (placeholders excluded).
asio::awaitable<int> _count_nlm_audio_cards(cdp::PagePtr page);
// Overviews in flight: the deepest holders of the placeholder phrase, at least 1 when the
// library names it.
asio::awaitable<int> _count_nlm_audio_generating(cdp::PagePtr page);
// Audio items whose text says "deep dive" (placeholders included).
asio::awaitable<int> _count_nlm_deep_dive_cards(cdp::PagePtr page);
// Clicks the create button's customise control (by label, edit type or class; then any
// visible button labelled with "custom" and "audio"); never the create body. True on a click.
asio::awaitable<bool> _open_nlm_audio_customize(cdp::PagePtr page);
// One WARN line "[Phase3][#757-B dom-dump:<label>] <json>" with the panel and up to 6 audio
// anchors; "capture failed: <error>" instead when the page fails. Never clicks.
asio::awaitable<void> _dump_nlm_audio_dom(cdp::PagePtr page, std::string label);
// The id after "/notebook/" in `url`, or "".
std::string _nlm_notebook_id(const std::string& url);

// Which audio card a download should take.
struct NlmAudioPick {
  int count = 0;           // audio cards shown (placeholders included)
  int target_ordinal = 1;  // 1-based, top-down
  bool complete = false;   // the chosen card is not generating
  bool ambiguous = false;
  std::string reason;
  std::string snippet;
};

// "short" takes the first Brief card (else the first card that is no deep dive, else the
// first); any other length the last deep-dive card (else the last). Complete cards before
// generating ones. Never clicks; a failed page gives ordinal 1 with "evaluate_failed:<type>".
asio::awaitable<NlmAudioPick> _pick_nlm_audio_card(cdp::PagePtr page, std::string podcast_length);

}  // namespace zv::phases
