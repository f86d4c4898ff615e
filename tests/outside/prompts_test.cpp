/*
 * Checks the wording of the prompt texts against the phrases that other code or the prompted model
 * depends on. One table, contracts(), pairs each constant with its phrases and feeds both the
 * wording test and the lookup test. The validation texts get two further tests for their safety
 * rules, and the audio prompts, which are built from arguments, are checked for what each argument
 * adds or leaves out. All searches are case-sensitive substring searches, so rewording a prompt is
 * free until it touches a listed phrase.
 */
#include "outside/prompts.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/text.hpp"

namespace zv::outside::prompts {
namespace {

// Every constant text with the reply words its callers read back (empty: nothing is read).
struct Contract {
  // The constant's identifier, which is also the key that prompt_by_name looks up.
  const char* name;
  // A view of the constant and not a copy; the lookup test compares its address.
  std::string_view text;
  std::vector<const char*> words;
};

// The table is built on the first call and shared by the tests after that. A new prompt constant
// needs a row here, or neither its wording nor its lookup is tested.
const std::vector<Contract>& contracts() {
  static const std::vector<Contract> k = {
      {"PROMPT_SELECT_PRO",
       PROMPT_SELECT_PRO,
       {"reply exactly: no pro available", "without the words 'no pro'"}},
      {"PROMPT_CHATGPT_DISABLE_DR",
       PROMPT_CHATGPT_DISABLE_DR,
       {"Backspace", "NEVER click the Deep Research"}},
      {"PROMPT_ATTACH_PDF", PROMPT_ATTACH_PDF, {"do NOT try to operate the native file dialog"}},
      {"PROMPT_SUBMIT_FALLBACK", PROMPT_SUBMIT_FALLBACK, {"Send"}},
      {"PROMPT_CLICK_SEND", PROMPT_CLICK_SEND, {"Send", "never type"}},
      {"PROMPT_DETECT_CHATGPT_PRO", PROMPT_DETECT_CHATGPT_PRO, {"pro if paid, free if free"}},
      {"PROMPT_DETECT_CLAUDE_PRO", PROMPT_DETECT_CLAUDE_PRO, {"pro if paid, free if free"}},
      {"PROMPT_DETECT_GEMINI_PRO", PROMPT_DETECT_GEMINI_PRO, {"pro if paid, free if free"}},
      {"PROMPT_DIAGNOSE", PROMPT_DIAGNOSE, {"READ-ONLY", "CONCLUSION"}},
      {"PROMPT_FIX_ISSUE", PROMPT_FIX_ISSUE, {"NEVER type"}},
      {"PROMPT_OPEN_CHATGPT_SOURCE_PANEL",
       PROMPT_OPEN_CHATGPT_SOURCE_PANEL,
       {"'panel: open'", "'panel: already_open'"}},
      {"PROMPT_OPEN_CLAUDE_SOURCE_ARTIFACT",
       PROMPT_OPEN_CLAUDE_SOURCE_ARTIFACT,
       {"'panel: open'", "'panel: already_open'", "FIRST", "NEVER click the last"}},
      {"PROMPT_SCRAPE_CLAUDE_ARTIFACT_TRACKING",
       PROMPT_SCRAPE_CLAUDE_ARTIFACT_TRACKING,
       {"LEAVE the artifact panel OPEN"}},
      {"PROMPT_CHATGPT_DEEP_RESEARCH",
       PROMPT_CHATGPT_DEEP_RESEARCH,
       {"ready for paste", "do NOT type"}},
      {"PROMPT_CLAUDE_DEEP_RESEARCH",
       PROMPT_CLAUDE_DEEP_RESEARCH,
       {"ready for paste", "do NOT type"}},
      {"PROMPT_GEMINI_DEEP_RESEARCH",
       PROMPT_GEMINI_DEEP_RESEARCH,
       {"ready for paste", "do NOT type"}},
      {"PROMPT_GEMINI_START_RESEARCH",
       PROMPT_GEMINI_START_RESEARCH,
       {"'research already running'", "ONCE", "never type"}},
      {"PROMPT_VALIDATE_CHATGPT_SETUP",
       PROMPT_VALIDATE_CHATGPT_SETUP,
       {"- verified:", "- fixed:", "- failed:"}},
      {"PROMPT_VALIDATE_CLAUDE_SETUP",
       PROMPT_VALIDATE_CLAUDE_SETUP,
       {"- verified:", "- fixed:", "- failed:"}},
      {"PROMPT_VALIDATE_GEMINI_SETUP",
       PROMPT_VALIDATE_GEMINI_SETUP,
       {"- verified:", "- fixed:", "- failed:"}},
      {"PROMPT_CHATGPT_DOWNLOAD_MD", PROMPT_CHATGPT_DOWNLOAD_MD, {"Markdown"}},
      {"PROMPT_CLAUDE_DOWNLOAD_MD", PROMPT_CLAUDE_DOWNLOAD_MD, {"Download as Markdown"}},
      {"PROMPT_COPY_ARTIFACT_CHATGPT", PROMPT_COPY_ARTIFACT_CHATGPT, {"FULL text"}},
      {"PROMPT_COPY_ARTIFACT_CLAUDE", PROMPT_COPY_ARTIFACT_CLAUDE, {"never the chat column"}},
      {"PROMPT_NAVIGATE_CLAUDE_FINAL_ARTIFACT",
       PROMPT_NAVIGATE_CLAUDE_FINAL_ARTIFACT,
       {"LAST (bottom)"}},
      {"PROMPT_GEMINI_COPY_CONTENTS",
       PROMPT_GEMINI_COPY_CONTENTS,
       {"'Share & Export'", "'Copy contents'"}},
      {"PROMPT_PUBLISH_CLAUDE_ARTIFACT",
       PROMPT_PUBLISH_CLAUDE_ARTIFACT,
       {"/artifacts/", "https://"}},
      {"PROMPT_PUBLISH_CLAUDE", PROMPT_PUBLISH_CLAUDE, {"'Copy link'", "https://"}},
      {"PROMPT_SHARE_GEMINI", PROMPT_SHARE_GEMINI, {"'Copy link'", "https://"}},
      {"PROMPT_NOTEBOOKLM_UPLOAD", PROMPT_NOTEBOOKLM_UPLOAD, {"exactly ONE file"}},
      {"PROMPT_NOTEBOOKLM_VERIFY_SOURCES",
       PROMPT_NOTEBOOKLM_VERIFY_SOURCES,
       {"ALL OK", "FAILED: name1, name2"}},
      {"PROMPT_NOTEBOOKLM_REUPLOAD",
       PROMPT_NOTEBOOKLM_REUPLOAD,
       {"Retry", "ONLY the one failed source"}},
      {"PROMPT_NOTEBOOKLM_RENAME", PROMPT_NOTEBOOKLM_RENAME, {"TRIPLE-CLICK"}},
  };
  return k;
}

TEST(PromptTexts, CarryTheReplyWordsTheirCallersRead) {
  for (const Contract& c : contracts()) {
    SCOPED_TRACE(c.name);
    // Catches a text that was emptied or cut short, which a prompt with only one short listed
    // phrase might otherwise survive.
    EXPECT_GT(c.text.size(), 200u);
    // Valid text comes back from valid_utf8 unchanged, so equality shows there is no broken byte
    // sequence in the prompt.
    EXPECT_TRUE(core::valid_utf8(c.text) == c.text);
    for (const char* w : c.words) EXPECT_NE(c.text.find(w), std::string_view::npos) << w;
  }
}

TEST(PromptTexts, LookupByNameFindsEveryTextAndNothingElse) {
  for (const Contract& c : contracts()) {
    std::optional<std::string_view> found = prompt_by_name(c.name);
    // Has to stop the test on failure, because the next line reads through the result.
    ASSERT_TRUE(found) << c.name;
    // Compares addresses and not contents: the lookup must return the constant itself, so a copy
    // with the same words, or another prompt, fails.
    EXPECT_EQ(found->data(), c.text.data()) << c.name;
  }
  EXPECT_FALSE(prompt_by_name("PROMPT_NO_SUCH_TEXT"));
  // Names are matched with their case, so the lower-case spelling of an existing constant finds
  // nothing.
  EXPECT_FALSE(prompt_by_name("prompt_diagnose"));
  EXPECT_FALSE(prompt_by_name(""));
}

// A failed validation read as a success would send a broken set-up: the validate texts must
// keep the success words out of a failure reply.
TEST(PromptTexts, ValidationKeepsSuccessWordsOutOfAFailure) {
  // A reply such as "failed: could not be verified" contains a success word, and a reader that
  // searches for "verified" would take it for a success. The prompt therefore has to carry this
  // exact sentence for each platform.
  for (std::string_view t : {PROMPT_VALIDATE_CHATGPT_SETUP, PROMPT_VALIDATE_CLAUDE_SETUP,
                             PROMPT_VALIDATE_GEMINI_SETUP}) {
    EXPECT_NE(t.find("do not use the words verified or fixed"), std::string_view::npos);
  }
}

// The validation missions act on signed-in accounts: they may switch tools on, nothing more.
TEST(PromptTexts, ValidationForbidsPurchasesConversationChangesAndAccountSettings) {
  // Each of the three texts must hold all five rules word for word, so a rule reworded in one
  // platform's text has to be reworded here and in the other two as well.
  for (std::string_view t : {PROMPT_VALIDATE_CHATGPT_SETUP, PROMPT_VALIDATE_CLAUDE_SETUP,
                             PROMPT_VALIDATE_GEMINI_SETUP}) {
    for (const char* rule : {"never type, paste, edit or send the message", "never remove an attached file",
                             "never accept an upgrade or purchase",
                             "never delete, archive or share a conversation", "never change account settings"})
      EXPECT_NE(t.find(rule), std::string_view::npos) << rule;
  }
}

// "short" selects Brief and "default" selects Default; the other values in the table, the empty
// one included, select Longer. The match is exact, so "Short" with a capital also gets Longer.
TEST(AudioPrompts, GenerateSetsTheRequestedLength) {
  struct Case {
    const char* length;
    // True means the settings panel is already on screen: the prompt then says so and leaves out
    // the click on the pencil that would open it.
    bool panel_open;
    std::vector<const char*> present;
    // Phrases of the other branches. Finding one would mean that the prompt gives two conflicting
    // instructions.
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {"short", false, {"choose 'Brief'", "Customise"}, {"Under Length"}},
      {"default", false, {"'Deep Dive'", "choose 'Default'", "Customise"}, {"already OPEN"}},
      {"long",
       true,
       {"'Deep Dive'", "choose 'Longer'", "already OPEN"},
       {"click the small pencil"}},
      {"", true, {"choose 'Longer'"}, {"'Brief'"}},
      {"Short",
       false,
       {"choose 'Longer'"},
       {"choose 'Brief'"}},  // exact lookup, as the caller's description
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.length) + (c.panel_open ? " open" : " closed"));
    std::string p = make_prompt_audio_generate(c.length, c.panel_open);
    // These phrases are required whatever the length and panel state. They cover the single click
    // on Generate, the warning about the card body and the reply words for success and abort.
    for (const char* w : {"Generate button ONCE", "NEVER click the body", "'generating'",
                          "'abort: audio already present'", "misclick", "default audio",
                          "'abort: ' followed by a short reason on the same line"}) {
      EXPECT_NE(p.find(w), std::string::npos) << w;
    }
    for (const char* w : c.present) EXPECT_NE(p.find(w), std::string::npos) << w;
    for (const char* w : c.absent) EXPECT_EQ(p.find(w), std::string::npos) << w;
  }
}

// Unlike the generate prompt, these two ignore case: "SHORT" still names a Brief overview. A
// length other than short, such as "long" or the empty one, names a Deep Dive.
TEST(AudioPrompts, CheckAndDownloadNameTheCardAndTheirReplyWords) {
  struct Case {
    const char* length;
    // The card's place in the list, counted from 1 at the top; without a value the prompt must not
    // mention a card number.
    std::optional<int> ordinal;
    const char* kind;
  };
  const Case cases[] = {
      {"short", std::nullopt, "a Brief audio overview"},
      {"SHORT", 2, "a Brief audio overview"},
      {"long", 3, "a Deep Dive audio overview"},
      {"", std::nullopt, "a Deep Dive audio overview"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string check = make_prompt_audio_check(c.length);
    EXPECT_NE(check.find(c.kind), std::string::npos);
    // The condition is part of the match, since the words 'audio complete' alone could also stand
    // in a sentence that does not limit their use.
    EXPECT_NE(check.find("reply 'audio complete' only when"), std::string::npos);
    EXPECT_NE(check.find("READ-ONLY"), std::string::npos);

    std::string dl = make_prompt_audio_download(c.length, c.ordinal);
    EXPECT_NE(dl.find(c.kind), std::string::npos);
    EXPECT_NE(dl.find("'abort: '"), std::string::npos);
    EXPECT_NE(dl.find("stay in this notebook"), std::string::npos);
    if (c.ordinal) {
      // For ordinal 2 the prompt must contain "card number 2 counted from the top".
      EXPECT_NE(dl.find("card number " + std::to_string(*c.ordinal) + " counted from the top"),
                std::string::npos);
    } else {
      EXPECT_EQ(dl.find("card number"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zv::outside::prompts
