// The research brief as a value, the one test of whether a paste landed in an agent's
// composer, and the clipboard grant that lets a page write the brief to the clipboard.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/page.hpp"

namespace zv::phases {

// The complete brief that phase 2 hands to every deep-research agent.
struct BriefArtifact {
  std::string text;                   // the brief, unchanged
  std::string url;                    // the link recorded with it; empty when none
  std::int64_t chars = 0;             // code points of `text`
  std::vector<std::string> sections;  // titles of the level 1 to 3 Markdown headings, in order
  std::int64_t extracted_at = 0;      // epoch milliseconds

  // `extracted_at` absent or 0 takes the construction time (whole milliseconds).
  explicit BriefArtifact(std::string text, std::string url = std::string(),
                         std::optional<std::int64_t> extracted_at = std::nullopt);
};

// The rest of the brief's first line after trimming the whole text, cut to 12 characters:
// what the ChatGPT chip's label shows of a paste. Empty for an empty or blank brief.
std::string _brief_head(std::string_view brief_text);

// True when the composer's text shows the brief's first and last 80 characters, both read in
// the insert's field form with every run of white space as one space.
bool _paste_holds_head_and_tail(const std::string& field, const std::string& brief_text);

// True when an attachment tile's shown text holds the brief's first 80 characters (read as
// above): a tile shows only the beginning of the paste it was made of.
bool _tile_shows_brief_head(const std::string& tile_text, const std::string& brief_text);

// The length of `text` as the page counts it (UTF-16 code units).
std::size_t _page_length(std::string_view text);

// True when `brief_text` now sits in the composer of `page`: 90 % of its length in the
// composer with the brief's beginning and end (`_paste_holds_head_and_tail`), or on Claude one
// attachment tile that shows the brief's beginning (`_tile_shows_brief_head`), or on ChatGPT a
// "Pasted text" chip (the latter two only while the length falls short). `platform` is lower-cased, not trimmed. Every line
// starts with "[<label>]" and names `source`. A page failure is logged and gives false; a
// cancellation passes through.
asio::awaitable<bool> _verify_paste_landed(cdp::PagePtr page, std::string brief_text,
                                           std::string platform, std::string label,
                                           std::string source = "dom");

// Grants clipboard read and write to the sign-in services' home-page origins (one grant per
// origin, through a protocol session on `page`), for as long as the browser runs. True when
// every grant went through; false, silently, on any failure. A cancellation passes through.
asio::awaitable<bool> _grant_clipboard_permission(cdp::PagePtr page);

}  // namespace zv::phases
