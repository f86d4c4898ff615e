// Screens for the texts that report extraction brings back: a candidate may be a sources
// checklist, a list of source links, a copied chat transcript or a navigation column instead
// of the report, or the report wrapped in the chrome of Gemini's research panel.
//
// Pure functions over text: lengths and positions count code points, whitespace is the full
// Unicode set (U+001C to U+001F included). They keep no state, log nothing and never throw
// for text input. Each errs towards letting a document through: a wrong rejection costs the
// caller one more extraction route.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::browser {

// True when the text is a navigation sidebar (new chat, search, chats, projects, recents and
// a list of past chats) rather than a report. An empty or absent text gives false.
bool _looks_like_nav_sidebar(std::optional<std::string_view> text);

// True when the text is a sources checklist, a source-URL list or a chat transcript rather
// than the report document. `platform` names the calling agent; every rule applies to every
// agent, so it does not change the verdict. Both screens read the Markdown as the text it
// shows (`core::markdown_plain_text`): escaped checklist markers, autolinks and links whose
// text is their address read as the page showed them.
// `task_lists` false: checkbox lines make no checklist of the text (phase 1's brief may be
// written as a task list); progress lines still do.
bool _is_sources_not_document(std::optional<std::string_view> text,
                              std::string_view platform = "generic", bool task_lists = true);

// Gemini's research-panel text without the toolbar lines at its top and without everything
// from the "Sources used in the report" section on; runs of three or more LFs become two.
// An empty or absent text comes back as it came.
std::optional<std::string> _strip_gemini_panel_noise(std::optional<std::string_view> md);

}  // namespace zv::browser

namespace zv::browser {

// The text with ChatGPT's inline citation runs removed: each run from the private-use
// sentinel U+E200 to the next U+E201 (line ends included) goes, nothing else changes. An
// empty text comes back as it came; a second pass changes nothing.
std::string _strip_chatgpt_citation_tokens(std::string_view md);

}  // namespace zv::browser
