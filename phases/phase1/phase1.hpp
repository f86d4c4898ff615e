// Phase 1 of a run: in the work tab, ChatGPT on its highest reasoning tier writes the research
// brief (the user's PDFs attached, their feedback folded in), which comes back as Markdown with
// the conversation's address. The opening steps (home page, sign-in pre-flight, stream
// observer, verification gate), the tier selection, the attachments, the prompt and its
// generation check, the wait through the single-page poller, the follow-up with context the
// user added meanwhile, and the extraction with its re-pulls and the short-brief card.
//
//   auto brief = co_await run_phase1({.browser = b, .cua_client = &client, .topic = topic});
//   if (!brief) ...  // no brief: stopped, skipped at sign-in, gate not cleared, ...
//
// A user's retry at the stall or short-brief card runs the whole phase again inside the same
// call, with the retry count one higher; the last attempt's result is the result. A brief is
// either finished or the user's: at the brief's limit (MAX_WAIT_PRO) an answer still being
// written gets a card of its own (wait longer, or write one's own), a stall card without a
// retry left still asks, and a skip at either comes back as `user_writes_brief` with no text,
// as does the user's skip of the phase while ChatGPT writes; a wait that ends early takes no
// text from the page either. A short brief on the last attempt is a notice, not a card. The brief is read, and re-read
// while too short, before any follow-up; a follow-up that did not start, stalled or ran out
// (its limit is 15 minutes) leaves that brief, and the user's context goes back to the buffer,
// as it does when the user skips the phase during the follow-up (the user then writes the brief).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "core/llm/anthropic.hpp"

namespace zv::phases {

struct Phase1Args {
  browser::BrowserPtr browser;
  const core::llm::AnthropicClient* cua_client = nullptr;  // must outlive the call
  std::string topic;
  std::vector<std::string> pdf_paths;
  bool verbose = false;
  std::string feedback;
  int _retry_count = 0;
};

struct Phase1Result {
  std::string text;  // "" when nothing was extracted
  std::string url;   // the conversation's address, read at extraction
  // The PDFs neither the page nor computer use attached, in order.
  std::vector<std::string> unattached_pdfs;
  // The user chose to write the brief themselves (Skip at the stall card, "Write my own" at
  // the still-writing card, a skip of the phase while ChatGPT wrote); `text` is then empty.
  bool user_writes_brief = false;
};

inline constexpr int P1_MAX_USER_RETRIES = 2;
inline constexpr int P1_EXTRACT_RETRY_MAX = 2;
inline constexpr int P1_EXTRACT_RETRY_GAP_SEC = 180;
inline constexpr int _PRO_SILENT_RETRY_MAX = 2;

asio::awaitable<std::optional<Phase1Result>> run_phase1(Phase1Args args);

// --- the steps, each testable alone ---

// The brief-request prompt for `topic`, with the feedback suffix when `feedback` is not empty.
std::string _p1_prompt(const std::string& topic, const std::string& feedback);
// The follow-up message carrying the user's extra context.
std::string _p1_followup(const std::string& extra_context);

// Reasoning-tier selection: false when the phase ends here (a stop, or ChatGPT skipped at a
// sign-in pause).
asio::awaitable<bool> _p1_select_tier(const Phase1Args& args);

// The attach loop: each file through the page, else (with a client) through computer use;
// answers the files that went in by neither route, in order.
asio::awaitable<std::vector<std::string>> _p1_attach_pdfs(const Phase1Args& args);

// The tail after a confirmed generation: the wait, the follow-up, the extraction, its re-pulls
// and the short-brief decision. No value when the user stopped; a restart's result is the
// restarted phase's own. `unattached_pdfs` goes into this attempt's record.
asio::awaitable<std::optional<Phase1Result>> _p1_wait_and_accept(
    const Phase1Args& args, std::vector<std::string> unattached_pdfs = {});

// The card at the poll's limit while ChatGPT is still writing: "retry" (Wait longer), "skip"
// (Write my own; also when unanswered) or "stop".
asio::awaitable<std::string> _p1_still_writing_card();

// The computer-use tier pick's bound (180 s; shorter in tests).
void _set_select_pro_timeout_for_tests(std::chrono::steady_clock::duration d);
// The brief's extraction (the ChatGPT ladder's page route, without the report's floor); a
// test may read scripted briefs instead. Empty: the ladder.
using BriefExtractor = std::function<asio::awaitable<std::string>(cdp::PagePtr)>;
void _set_brief_extractor_for_tests(BriefExtractor extractor);

}  // namespace zv::phases
