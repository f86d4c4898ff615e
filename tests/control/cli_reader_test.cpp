// The terminal command reader, driven through a real terminal: which requests r, s and c
// make at each kind of pause, and that the reader exists only on a terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/terminal.hpp"

namespace {

using zv::test::ChildTerminal;

// Log lines lose their "[HH:MM:SS] " prefix.
std::vector<std::string> tails(const std::vector<std::string>& lines) {
  // The prefix is 11 characters with ']' at index 9, so "[12:34:56] [INFO] x" becomes "[INFO] x".
  // A "[posted] request_resume" line has its ']' at index 7 and stays whole.
  std::vector<std::string> out;
  // The length test comes first because it guards both the l[9] read and substr(11), so a blank or
  // short line passes through unchanged.
  for (const auto& l : lines)
    out.push_back(l.size() >= 11 && l[0] == '[' && l[9] == ']' ? l.substr(11) : l);
  return out;
}

// One line typed at the terminal and all it must bring, in order. The test waits for the last
// entry of `expect`, so that entry has to be the last line the key causes.
struct Typed {
  // Sent as written: " RESUME " and "S" are there to show that case and outer blanks make no
  // difference.
  std::string line;
  std::vector<std::string> expect;  // log lines ("[INFO] ...") and "[posted] ..." lines
};

// One run of the child. All of `typed` goes to the same process, so the effects add up: `c` and
// then `R` at the paid-tier pause leave "resume, retry_phase 0, continue_anyway".
struct Pause {
  const char* name;
  // These become the child's argv[1] onwards, and left-out trailing ones count as empty. A fifth
  // is the waiting card's JSON and a sixth the phase of a skippable wait, so a row that needs
  // either fills the places before it with "".
  std::vector<std::string> args;  // phase, reason, target, paid-tier card agent
  // A key that resumes goes last, since the keys after it would no longer meet the pause.
  std::vector<Typed> typed;
  // What the posted calls, run against the real run controls, left there (the child's list).
  std::string state;
};

// Expected for "res" and "rr" too: a word has to match in full, and a prefix or a doubled key is
// not taken as `r`.
const std::string kUnknown =
    "[INFO] [CMD] unknown — type r/s (resume/skip); c at pro_required pauses; Ctrl+C to stop";

// No "[posted]" line goes with this one, so a key answered this way leaves the controls as they
// were.
const std::string kNothingWaits =
    "[INFO] [CMD] no card is waiting for an answer — r and s answer a card once one asks";
const std::string kEndOfInput =
    "[WARN] [CMD] end of input — no answer can come from here (standard input is not a terminal or "
    "at its end): a card takes its unanswered end at once; Ctrl+C to stop";

// Each row gets a child process of its own, so no control state passes from one row to the next. A
// row checks the lines each key brings and then the state the calls left.
TEST(TerminalCommandReader, KeysActOnTheCurrentPause) {
  // `state` follows the fixed order of the child's list, not the order of the calls: the first row
  // posts request_retry_phase 0 before request_resume, yet reads "resume, retry_phase 0".
  std::vector<Pause> pauses = {
      // A resume clears the pause, so each key that resumes gets a run of its own.
      {"login pause in phase 0: resume",
       {"0", "login_required"},
       {{"r",
         {"[INFO] [CMD] resume → retry phase 0 (login_required)", "[posted] request_retry_phase 0",
          "[posted] request_resume"}}},
       "resume, retry_phase 0"},
      {"login pause in phase 0: skip",
       {"0", "login_required"},
       {{"s", {"[INFO] [CMD] skip phase 0", "[posted] request_skip_init_verify"}}},
       "resume, skip_init_verify"},
      {"login pause in phase 2",
       {"2", "login_required"},
       {{" RESUME ", {"[INFO] [CMD] resume", "[posted] request_resume"}}},
       "resume"},
      {"login pause in phase 1",
       {"1", "login_required"},
       {{"skip",
         {"[INFO] [CMD] skip phase 1", "[posted] request_skip_phase 1",
          "[posted] request_resume"}}},
       "resume, skip_phase 1"},
      {"login pause of one agent",
       {"2", "login_required", "gemini"},
       {{"S",
         {"[INFO] [CMD] skip → skip gemini agent (login_required pause)",
          "[posted] request_skip_agent gemini", "[posted] request_resume"}}},
       "resume, skip_agent gemini"},
      {"paid-tier pause in phase 0",
       {"0", "pro_required"},
       {{"c", {"[INFO] [CMD] continue with Free", "[posted] set_continue_anyway"}},
        {"R",
         {"[INFO] [CMD] resume → retry phase 0 (pro_required)", "[posted] request_retry_phase 0",
          "[posted] request_resume"}}},
       "resume, retry_phase 0, continue_anyway"},
      {"paid-tier pause in phase 1: r re-checks, as in phase 0",
       {"1", "pro_required"},
       {{"r",
         {"[INFO] [CMD] resume → retry phase 1 (pro_required)", "[posted] request_retry_phase 1",
          "[posted] request_resume"}}},
       "resume, retry_phase 1"},
      {"link failure: resume",
       {"2", "agent_link_failed"},
       {{"r",
         {"[INFO] [CMD] resume → retry agent (link_failed alert)",
          "[posted] set_agent_decision retry", "[posted] request_resume"}}},
       "resume, decision retry"},
      {"link failure: skip",
       {"2", "agent_link_failed"},
       {{"s",
         {"[INFO] [CMD] skip → skip agent (link_failed alert)", "[posted] set_agent_decision skip",
          "[posted] request_resume"}}},
       "resume, decision skip"},
      {"verification wall without a target",
       {"2", "human_verification_required"},
       {{"s",
         {"[INFO] [CMD] skip → skip <unknown> agent (verification alert)",
          "[posted] request_resume"}}},
       "resume"},
      {"verification wall of one agent",
       {"2", "human_verification_required", "claude"},
       {{"s",
         {"[INFO] [CMD] skip → skip claude agent (verification alert)",
          "[posted] request_skip_agent claude", "[posted] request_resume"}}},
       "resume, skip_agent claude"},
      {"vision unavailable",
       {"2", "cua_unavailable"},
       {{"s",
         {"[INFO] [CMD] skip unavailable at cua_unavailable — vision/CUA is required infra. Fix "
          "the Anthropic key, then r) resume; or Ctrl+C to stop."}},
        {"r", {"[INFO] [CMD] resume", "[posted] request_resume"}}},
       "resume"},
      {"no pause, a live paid-tier card",
       {"2", "", "", "chatgpt"},
       {{"continue",
         {"[INFO] [CMD] continue with Free (non-blocking pro card, agent=chatgpt)",
          "[posted] request_pro_continue_free chatgpt"}}},
       "continue_free chatgpt"},
      {"no pause at all: a key with nothing waiting does nothing, now or later",
       {"2"},
       {{"s", {kNothingWaits}},
        {"r", {kNothingWaits}},
        {"c",
         {"[INFO] [CMD] 'c' only valid at a pro_required card (current pause: 'none', no live pro "
          "card)"}},
        {"", {}},
        {"res", {kUnknown}},
        {"rr", {kUnknown}}},
       "none"},
      // Waits that end at their phase's skip take `s` with no card, as the key table says; `r`
      // has nothing to resume there.
      {"phase 3's audio retry wait",
       {"3", "", "", "", "", "3"},
       {{"r", {kNothingWaits}},
        {"s", {"[INFO] [CMD] skip phase 3", "[posted] request_skip_phase 3", "[posted] request_resume"}}},
       "resume, skip_phase 3"},
      {"phase 0's sign-in checks",
       {"0", "", "", "", "", "0"},
       {{"s", {"[INFO] [CMD] skip phase 0", "[posted] request_skip_init_verify"}}},
       "resume, skip_init_verify"},
  };
  // A card that a phase decision wait waits on takes r and s in every phase, by its own
  // buttons' commands, before any pause row.
  const std::string launch_card =
      R"({"phase":0,"title":"Couldn't start the browser","actions":[{"id":"retry","label":"Retry",)"
      R"("command":{"action":"retry_phase","phase":0}}]})";
  // Unlike the launch card, this one has a Skip button, so `s` is accepted. Its command names
  // phase 3 alone; the skip of phase 4 that the row below expects comes from the cascade.
  const std::string upload_card =
      R"({"phase":3,"title":"NotebookLM upload failed","actions":[{"id":"retry","label":"Retry",)"
      R"("command":{"action":"retry_phase","phase":3}},{"id":"skip","label":"Skip",)"
      R"("command":{"action":"skip_phase","phase":3}}]})";
  // The second row sets a sign-in pause as well. Without the card, `r` there would log "retry
  // phase 0 (login_required)" and post request_resume; with it, the card's command runs and
  // end_card_pause follows.
  const std::vector<Pause> cards = {
      {"browser-launch card in phase 0: retry",
       {"0", "", "", "", launch_card},
       {{"s", {"[INFO] [CMD] this card has no Skip — type r) retry"}},
        {"r",
         {"[INFO] [CMD] resume → retry_phase (card)", "[posted] request_retry_phase 0",
          "[posted] end_card_pause", "[INFO] Command received: RETRY_PHASE phase=0"}}},
       "resume, retry_phase 0"},
      {"sign-in pause and a card in phase 0: the card answers",
       {"0", "login_required", "", "", launch_card},
       {{"r",
         {"[INFO] [CMD] resume → retry_phase (card)", "[posted] request_retry_phase 0",
          "[posted] end_card_pause", "[INFO] Command received: RETRY_PHASE phase=0"}}},
       "resume, retry_phase 0"},
      {"upload card in phase 3: skip",
       {"3", "", "", "", upload_card},
       {{"S",
         {"[INFO] [CMD] skip → skip_phase (card)", "[posted] request_skip_phase 3",
          "[posted] request_skip_phase 4",
          "[INFO] Command received: SKIP_PHASE phase=3 → cascading skip to P4 (no YouTube without podcast)",
          "[posted] end_card_pause"}},
        {"c",
         {"[INFO] [CMD] 'c' only valid at a pro_required card (current pause: 'none', no live pro card)"}}},
       "resume, skip_phase 3, skip_phase 4"},
  };
  pauses.insert(pauses.end(), cards.begin(), cards.end());
  for (const auto& pause : pauses) {
    SCOPED_TRACE(pause.name);
    // The child program takes argv[0], which puts the first of the row's args, the phase, at
    // argv[1].
    std::vector<std::string> argv = {ZV_CLI_READER_CHILD};
    argv.insert(argv.end(), pause.args.begin(), pause.args.end());
    ChildTerminal term(argv, /*tty=*/true);
    // Typing starts only once the reader is known to run. A failed ASSERT leaves the whole test,
    // so the rows after it do not run.
    ASSERT_TRUE(term.wait_for("reader: started\n")) << term.output();
    EXPECT_EQ(term.output(), "readers: 1\nreader: started\n") << "one reader for two starts";
    for (const auto& typed : pause.typed) {
      SCOPED_TRACE("typed '" + typed.line + "'");
      // Taken before typing, so that only new output counts. `s` and `r` with nothing waiting
      // bring the same line, and without this mark the wait for `r` would be met by the answer to
      // `s`.
      const size_t from = term.output().size();
      term.type(typed.line);
      if (typed.expect.empty()) continue;  // a blank line: nothing to wait for
      // The newline makes sure the last line has arrived complete before the lines are compared.
      ASSERT_TRUE(term.wait_for(typed.expect.back() + "\n", from)) << term.output();
      EXPECT_EQ(tails(term.lines_from(from)), typed.expect);
    }
    const size_t from = term.output().size();
    term.end_input();
    EXPECT_EQ(term.wait_exit(), 0) << term.output();
    // The posted calls run on the reader's thread and the child prints the state after that thread
    // has ended, so the state holds the effect of every key.
    EXPECT_EQ(tails(term.lines_from(from)),
              (std::vector<std::string>{kEndOfInput, "state: " + pause.state, "reader: ended"}));
  }
}

// Nothing is typed here, so a "[posted]" line could only come from the end of input itself.
TEST(TerminalCommandReader, EndOfInputEndsTheReaderAndLaterLinesDoNothing) {
  ChildTerminal term({ZV_CLI_READER_CHILD, "2"}, /*tty=*/true);
  ASSERT_TRUE(term.wait_for("reader: started\n"));
  term.end_input();
  ASSERT_TRUE(term.wait_for("reader: ended\n")) << term.output();
  EXPECT_EQ(term.wait_exit(), 0);
  EXPECT_EQ(term.output().find("[posted]"), std::string::npos);
  // substr(7) drops "[WARN] ", so the search in the raw output starts at "[CMD]" and does not
  // depend on the time prefix.
  EXPECT_NE(term.output().find(kEndOfInput.substr(7) + "\n"), std::string::npos) << "the end of input says so";
}

// The child finds no reader thread after its two starts and returns before it prints any state.
TEST(TerminalCommandReader, APipedInputStartsNoReader) {
  ChildTerminal term({ZV_CLI_READER_CHILD, "2"}, /*tty=*/false);
  term.type("r");
  term.end_input();
  EXPECT_EQ(term.wait_exit(), 0);
  // Comparing the whole output also shows that the piped "r" was neither logged nor posted.
  EXPECT_EQ(term.output(), "reader: none\n");
}

}  // namespace
