// The audio card's three-dot menu in NotebookLM's Studio panel, opened and proven to be that
// card's, and one row of an open menu picked by its label, never by position and never a
// destructive one.
//
//   Record menu = co_await _nlm_open_audio_menu(page);
//   if (core::truthy(menu, "verified")) {
//     Record row = co_await _nlm_menu_pick(page, {"share", "share notebook"});
//   }
//
// A source row's menu button bears the same label as the card's, so the trigger search is
// scoped to the Studio cards and the opening counts only when that scoped search then reads
// its trigger expanded. Neither call closes a menu it opened (the caller presses Escape) and
// no page failure raises: it comes back with reason "evaluate_failed:" + the error class.
#pragma once

#include <asio.hpp>

#include <string>
#include <vector>

#include "cdp/page.hpp"
#include "core/record.hpp"

namespace zv::phases {

// Script fragments and the scripts composed from them (each a function of one record P), all
// over the on-screen test onScreen(el): 8 px or more each way, centre inside the viewport.
extern const std::string _NLM_LABEL_JS;      // ICON_SEL, nlmLabel(el): text without icon ligatures
extern const std::string _NLM_FIND_AUDIO_TRIGGER_JS;  // findTrigger(P) over the scopes
extern const std::string _NLM_OPEN_AUDIO_MENU_JS;
extern const std::string _NLM_AUDIO_MENU_VERIFY_JS;
extern const std::string _NLM_MENU_PICK_JS;

// [{name, sel, needs}]: the audio card, any Studio card, the Studio panel.
extern const Record _NLM_AUDIO_MENU_SCOPES;
extern const std::vector<std::string> _NLM_AUDIO_TRIGGER_SELS;
extern const std::vector<std::string> _NLM_MENU_PANEL_SCOPES;
extern const std::string _NLM_MENU_ROW_SEL;
extern const std::vector<std::string> _NLM_MENU_DENY;  // delete, remove, trash, discard

// {opened, verified, via, hook?, reason?, outside, in_scope?, in_audio_card?, in_studio?,
// label?}. Up to five checks 0.25 s apart after the click; one DOM-ledger entry
// "notebooklm.open_audio_menu" per click.
asio::awaitable<Record> _nlm_open_audio_menu(cdp::PagePtr page, std::string label = "Audio");

// {clicked, reason?, label?, via?, blocked?, rows?}: the first safe row whose label equals a
// wanted text, else the first that begins with one; a row holding a deny word as a whole
// word is never clicked. Logs nothing.
asio::awaitable<Record> _nlm_menu_pick(cdp::PagePtr page, std::vector<std::string> want,
                                       std::vector<std::string> deny = _NLM_MENU_DENY);

}  // namespace zv::phases
