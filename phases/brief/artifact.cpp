/*
 * Decides whether a brief has arrived in an agent's composer and prepares the clipboard for
 * putting it there. `_verify_paste_landed` reads the field once, compares its length with the
 * brief's and then picks a route: a nearly full field must also show the brief's beginning and
 * end, while a short one may still pass through Claude's attachment tile or ChatGPT's chip. Both
 * text comparisons go through `compared_form`, so white space an editor changes does not count
 * against a paste. The functions keep no state between calls, and a failed page read ends in a
 * verdict of false.
 */
#include "phases/brief/artifact.hpp"

#include <fmt/format.h>

#include <chrono>
#include <algorithm>
#include <cmath>

#include "browser/chatgpt/composer_scripts.hpp"
#include "browser/claude/composer_scripts.hpp"
#include "browser/composer_scripts.hpp"
#include "browser/cua/actions.hpp"
#include "browser/page_script.hpp"
#include "cdp/browser_context.hpp"
#include "core/console.hpp"
#include "core/markdown_text.hpp"
#include "core/paths.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace zv::phases {

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A script's whole-number result; anything else reads as 0.
long long as_count(const Record& r) {
  // Numbers from a page script may arrive as floating point; those are truncated, so 2.0 counts as
  // 2.
  if (r.is_number_integer()) return r.get<long long>();
  if (r.is_number()) return static_cast<long long>(r.get<double>());
  return 0;
}

// Rounds for the log only: a ratio of 0.8996 prints as "90%" and still fails the 0.9 test, which
// uses the unrounded value.
std::string percent(double ratio) { return fmt::format("{:.0f}%", ratio * 100.0); }

// How much of the brief's beginning and of its end the field must show.
constexpr std::size_t kPasteEdgeChars = 80;

// The field form with every run of white space one space: an editor may also drop the spaces
// at a line's end or the indent of a line.
std::string compared_form(const std::string& text) {
  // Collapses runs as it copies: "a \n\t b" becomes "a b". Comparing single bytes is sound in
  // UTF-8, because these four ASCII values do not occur inside a multi-byte character.
  std::string out;
  for (char c : browser::_field_form(text)) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space) {
      // An empty `out` takes no blank, so leading white space vanishes here; the one blank that
      // may remain at the end goes with the final strip.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return core::strip(out);
}

}  // namespace

BriefArtifact::BriefArtifact(std::string text_, std::string url_,
                             std::optional<std::int64_t> extracted_at_)
    : text(std::move(text_)), url(std::move(url_)) {
  // Reads the member `text`, since the parameter `text_` has already been moved from.
  chars = static_cast<std::int64_t>(core::char_count(text));
  // Multiline mode lets `^` and `$` match at each line. "### Costs" gives "Costs"; "#### Detail"
  // and "#Tag" give nothing, because white space must follow one to three hashes.
  static const core::Regex heading(R"(^#{1,3}\s+(.+)$)", {.multiline = true});
  // A heading's title as it reads, without the converter's escapes.
  for (const auto& m : heading.find_all(text)) sections.push_back(core::markdown_plain_text(m.str(1)));
  extracted_at = extracted_at_ && *extracted_at_ != 0 ? *extracted_at_ : now_ms();
}

// Trimming comes before the split, so blank lines at the top do not yield an empty head. The
// heading marks stay in: "\n# Market study" gives "# Market stu", 12 characters.
std::string _brief_head(std::string_view brief_text) {
  std::string whole = core::strip(brief_text);
  if (whole.empty()) return {};
  auto lines = core::splitlines(whole);
  return core::cut_chars(lines.empty() ? std::string() : lines.front(), 12);
}

// Differs from `core::char_count` for characters above U+FFFF, which take two UTF-16 units: "a"
// followed by one emoji is 3 here but 2 code points.
std::size_t _page_length(std::string_view text) {
  std::size_t n = 0, i = 0;
  while (i < text.size()) {
    auto cp = core::utf8_next(text, i);
    if (!cp) {
      ++i;  // an undecodable byte reaches the page as one replacement character
      ++n;
      continue;
    }
    n += *cp > 0xFFFF ? 2 : 1;
  }
  return n;
}

// Compares the edges exactly once both texts are normalised. For a brief of up to 80 characters
// head and tail are both the whole brief; the middle of a longer one is not examined, which is why
// the caller also checks the length.
bool _paste_holds_head_and_tail(const std::string& field, const std::string& brief_text) {
  const std::string got = compared_form(field);
  const std::string want = compared_form(brief_text);
  if (want.empty()) return true;
  const std::size_t n = core::char_count(want);
  const std::string head = core::cut_chars(want, std::min<std::size_t>(n, kPasteEdgeChars));
  std::string tail = want;
  if (n > kPasteEdgeChars) {
    // Steps over whole code points, so the tail cannot begin inside a character. With n = 200 it
    // skips 120 and keeps the last 80; an undecodable byte is stepped over singly, so the loop
    // still advances.
    std::size_t at = 0;
    for (std::size_t skip = n - kPasteEdgeChars; skip > 0 && at < want.size(); --skip)
      if (!core::utf8_next(want, at)) ++at;
    tail = want.substr(at);
  }
  return got.starts_with(head) && got.ends_with(tail);
}

// Searches anywhere in the tile's text instead of at its start, so other wording shown before the
// brief does no harm. The tail is not asked for.
bool _tile_shows_brief_head(const std::string& tile_text, const std::string& brief_text) {
  const std::string got = compared_form(tile_text);
  const std::string want = compared_form(brief_text);
  if (want.empty()) return true;
  const std::string head = core::cut_chars(want, std::min<std::size_t>(core::char_count(want), kPasteEdgeChars));
  return got.find(head) != std::string::npos;
}

// The strings are taken by value because a coroutine can outlive its caller's temporaries across a
// `co_await`. The order of the routes matters: the tile and chip checks come before the length
// verdict, which would reject a converted paste for its nearly empty field.
asio::awaitable<bool> _verify_paste_landed(cdp::PagePtr page, std::string brief_text,
                                           std::string platform, std::string label,
                                           std::string source) {
  const std::string plat = core::to_lower_ascii(platform);
  const std::string tag = "[" + label + "] ";
  try {
    // A result that is not a string counts as an empty field, giving ratio 0, so the tile and chip
    // routes are still tried.
    const Record shown = co_await browser::eval_script(page, std::string(browser::js::_PASTED_TEXT_JS));
    const std::string field = shown.is_string() ? shown.get<std::string>() : std::string();
    const auto content_len = static_cast<long long>(_page_length(field));
    // The page measures in UTF-16 units; the brief is measured alike.
    const auto expected = static_cast<long long>(_page_length(brief_text));
    // An empty brief gives 0 instead of a division by zero, and so cannot pass on length.
    const double ratio =
        expected > 0 ? static_cast<double>(content_len) / static_cast<double>(expected) : 0.0;

    // Just one tile settles the matter here, either way. With none or several, control falls
    // through to the length verdict, which is false because the ratio is already below 0.9.
    if (plat == "claude" && ratio < 0.9) {
      long long tiles = 0;
      try {
        tiles = as_count(co_await browser::eval_script(
            page, std::string(browser::claude::js::_CLAUDE_ATTACH_COUNT_JS)));
      } catch (...) {
        // Called even where its text is not used: it is what lets a cancellation out of a
        // catch-all handler. An ordinary failure only counts as no tiles.
        browser::ordinary_failure_text();
        tiles = 0;
      }
      if (tiles == 1) {
        // What landed is read here too: a tile made of another text (a copy that reached the
        // clipboard between the write and the paste) is not the brief.
        std::string tile_text;
        try {
          const Record texts =
              co_await browser::eval_script(page, std::string(browser::claude::js::_CLAUDE_ATTACH_TEXTS_JS));
          // Anything but exactly one string leaves `tile_text` empty, and an empty text does not
          // show the beginning of a non-blank brief.
          if (texts.is_array() && texts.size() == 1 && texts[0].is_string()) tile_text = texts[0].get<std::string>();
        } catch (...) {
          browser::ordinary_failure_text();
          tile_text.clear();
        }
        if (_tile_shows_brief_head(tile_text, brief_text)) {
          core::log(tag + "Brief pasted ✓ (" + source + ", 1 attachment tile, Claude auto-convert)");
          co_return true;
        }
        core::log(tag + "Paste verify (" + source + "): the attachment tile does not show the brief's beginning",
                  "WARN");
        co_return false;
      }
      if (tiles > 1)
        core::log(tag + "Claude shows " + std::to_string(tiles) + " attachments (duplicate)",
                  "WARN");
    }

    if (plat == "chatgpt" && ratio < 0.9) {
      long long chips = 0;
      try {
        // The script receives the brief's first 12 characters to match against the chip's label.
        Record head = _brief_head(brief_text);
        chips = as_count(co_await browser::eval_script(
            page, std::string(browser::chatgpt::js::_CHATGPT_PASTED_CHIP_JS), std::move(head)));
      } catch (...) {
        browser::ordinary_failure_text();
        chips = 0;
      }
      // Several chips are still accepted, with a warning, since the brief is present; several
      // Claude tiles are not.
      if (chips >= 1) {
        if (chips > 1)
          core::log(tag + "ChatGPT shows " + std::to_string(chips) +
                        " pasted-text chips — duplicate paste, the brief may be delivered twice",
                    "WARN");
        core::log(tag + "Brief pasted ✓ (" + source +
                  ", auto-converted to a 'Pasted text' attachment chip)");
        co_return true;
      }
    }

    const std::string counts = std::to_string(content_len) + "/" + std::to_string(expected);
    // Must stay ahead of the plain length test below, which would accept any text of the right
    // size. A 10000-unit brief that lost its first 500 units still reaches 95% and is refused
    // here.
    if (ratio >= 0.9 && !_paste_holds_head_and_tail(field, brief_text)) {
      core::log(tag + "Paste verify (" + source + "): " + counts + " chars (" + percent(ratio) +
                    "), but the field does not hold the brief's beginning and end",
                "WARN");
      co_return false;
    }
    if (ratio >= 0.9) {
      core::log(tag + "Brief pasted ✓ (" + source + ", " + counts + " chars, " + percent(ratio) +
                ")");
      co_return true;
    }
    core::log(tag + "Paste verify (" + source + "): " + counts + " chars (" + percent(ratio) + ")",
              "WARN");
    co_return false;
  } catch (...) {
    const std::string err = browser::ordinary_failure_text();
    core::log(tag + "Paste verify error (" + source + "): " + err, "WARN");
  }
  co_return false;
}

// Tries every origin even after one grant fails, and reports success only when none did. Nothing
// is logged, so the return value is the caller's only sign of trouble.
asio::awaitable<bool> _grant_clipboard_permission(cdp::PagePtr page) {
  try {
    auto context = page ? page->context() : nullptr;
    if (!context) co_return false;
    auto session = co_await context->new_cdp_session(page);
    bool all = true;
    for (const auto& service : core::_LOGIN_SERVICES) {
      // An origin is scheme, host and port without a path, so trailing slashes of the home page
      // are cut off.
      std::string origin(service.home_page);
      while (!origin.empty() && origin.back() == '/') origin.pop_back();
      Record params{
          {"permissions", Record::array({"clipboardReadWrite", "clipboardSanitizedWrite"})},
          {"origin", origin}};
      // The inner handler keeps one refused origin from costing the remaining ones their grant.
      try {
        co_await session->send("Browser.grantPermissions", std::move(params));
      } catch (...) {
        browser::ordinary_failure_text();
        all = false;
      }
    }
    // A failure while detaching reaches the outer handler and gives false, even if the grants
    // themselves went through.
    co_await session->detach();
    co_return all;
  } catch (...) {
    browser::ordinary_failure_text();
  }
  co_return false;
}

}  // namespace zv::phases
