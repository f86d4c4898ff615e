// The paid plan read from the page, on the ChatGPT and Gemini plan fixtures.
#include "browser/dom_tier.hpp"
#include "signin_fixture.hpp"

namespace zv::browser::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One control of the plan page: kind, text, accessible label, where it sits.
Record control(const std::string& kind, const std::string& text, const std::string& where = "view",
               const std::string& label = "") {
  // The label is left out when empty, so a control without one differs from a control with an
  // empty label. The tests use four places for `where`: "view", "below", "hidden" and "frame".
  Record c{{"kind", kind}, {"text", text}, {"where", where}};
  if (!label.empty()) c["label"] = label;
  return c;
}

// Stores the controls before opening the page, so the load finds them, then runs the reader that
// belongs to the platform. Any name but "gemini" means ChatGPT, for the host as well as for the
// reader.
class DomTier : public SessionPageTest {
 protected:
  // Loads the platform's plan page with these controls and reads it.
  Outcome<std::string> read(const std::string& platform, Record controls) {
    server.set_state(platform + "-plan", Record{{"controls", std::move(controls)}});
    const std::string host = platform == "gemini" ? "gemini.google.com" : "chatgpt.com";
    auto page = open(host, "/plan.html");
    if (platform == "gemini") return outcome(_gemini_dom_tier(page));
    return outcome(_chatgpt_dom_tier(page));
  }
};

// A plan marker decides for "pro", otherwise an upsell decides for "free", and with neither the
// answer is "unsure". Controls scrolled out of view count; unrendered ones and those in a frame do
// not, so a hidden marker beside a visible upsell gives "free".
TEST_F(DomTier, GeminiMarkerBeatsUpsellAndOnlyRenderedMainDocumentControlsCount) {
  struct Case {
    const char* what;
    // A marker may carry only a little text beyond the plan name. " (trial)" adds 8 characters and
    // still passes, " (trials)" adds 9 and does not, which also keeps whole sentences about the
    // plan from counting.
    Record controls;
    const char* want;
  } cases[] = {
      {"marker and upsell",
       Record::array({control("chip", "Gemini Advanced"), control("button", "Try Google AI")}),
       "pro"},
      {"a sentence is no marker",
       Record::array({control("note", "Using Gemini Advanced for better analysis")}), "unsure"},
      {"a sentence and an upsell",
       Record::array({control("note", "Using Gemini Advanced for better analysis"),
                      control("button", "Upgrade to Google AI Pro")}),
       "free"},
      {"plan name and 8 more characters",
       Record::array({control("chip", "Gemini Advanced (trial)")}), "pro"},
      {"plan name and 9 more characters",
       Record::array({control("chip", "Gemini Advanced (trials)")}), "unsure"},
      {"upsell by its label",
       Record::array({control("button", "", "view", "Unlock Gemini Advanced")}), "free"},
      {"upsell scrolled out of view",
       Record::array({control("link", "Get Gemini Advanced", "below")}), "free"},
      {"marker scrolled out of view", Record::array({control("chip", "Google AI Ultra", "below")}),
       "pro"},
      {"upsell not rendered",
       Record::array({control("button", "Upgrade to Google AI Pro", "hidden")}), "unsure"},
      {"marker not rendered and an upsell",
       Record::array(
           {control("chip", "Google AI Pro", "hidden"), control("button", "Try Google AI")}),
       "free"},
      {"upsell in a frame", Record::array({control("button", "Upgrade to Google AI Pro", "frame")}),
       "unsure"},
      {"marker in a frame", Record::array({control("chip", "Gemini Advanced", "frame")}), "unsure"},
      {"nothing", Record::array(), "unsure"},
  };
  for (auto& c : cases) {
    auto o = read("gemini", c.controls);
    ASSERT_FALSE(o.error) << c.what << ": " << error_text(o.error);
    EXPECT_EQ(*o.value, c.want) << c.what;
    // The signals line is written for every reading, including those that find nothing.
    EXPECT_EQ(o.lines.size(), 1u) << c.what;
  }
}

// The chip is the marker, the button the upsell, and the link is neither. The candidates list
// still names the link but not the chip, so it is no list of matches. Text with an apostrophe is
// quoted in double quotes, the rest in single ones.
TEST_F(DomTier, GeminiSignalsLine) {
  auto o = read("gemini", Record::array({control("chip", "Gemini Advanced"),
                                         control("button", "Try Google AI"),
                                         control("link", "It's Advanced")}));
  EXPECT_EQ(*o.value, "pro");
  EXPECT_THAT(o.lines, ElementsAre("[INFO] [pro_tier:gemini] DOM tier signals: upsell=True ('Try "
                                   "Google AI') proMark=True ('Gemini Advanced') candidates=['Try "
                                   "Google AI', \"It's Advanced\"]"));
}

// ChatGPT has one more source than Gemini, the trigger. It counts as a marker when it names Pro as
// a word of its own: "ChatGPT 5 Extended Pro" gives "pro", while the letters inside "Improve
// product" give "unsure". A trigger that offers an upgrade is an upsell, although it names Pro
// too.
TEST_F(DomTier, ChatgptMarkerTriggerAndUpsellRules) {
  struct Case {
    const char* what;
    Record controls;
    const char* want;
  } cases[] = {
      {"plan chip", Record::array({control("chip", "ChatGPT Plus")}), "pro"},
      {"upgrade to Plus", Record::array({control("button", "Upgrade to Plus")}), "free"},
      {"get Plus", Record::array({control("link", "Get Plus")}), "free"},
      {"try Go", Record::array({control("menuitem", "Try Go")}), "free"},
      {"chip beats upsell",
       Record::array({control("chip", "ChatGPT Plus"), control("button", "Upgrade to Pro")}),
       "pro"},
      {"trigger naming Pro", Record::array({control("trigger", "ChatGPT 5 Extended Pro")}), "pro"},
      {"trigger word inside others", Record::array({control("trigger", "Improve product")}),
       "unsure"},
      {"trigger offering an upgrade", Record::array({control("trigger", "Upgrade to Pro")}),
       "free"},
      {"trigger scrolled out of view", Record::array({control("trigger", "Pro", "below")}), "pro"},
      {"upsell scrolled out of view",
       Record::array({control("button", "Upgrade to Plus", "below")}), "free"},
      {"upsell not rendered", Record::array({control("button", "Upgrade to Plus", "hidden")}),
       "unsure"},
      {"upsell in a frame", Record::array({control("button", "Upgrade to Plus", "frame")}),
       "unsure"},
      {"chip in a frame", Record::array({control("chip", "ChatGPT Pro", "frame")}), "unsure"},
  };
  for (auto& c : cases) {
    auto o = read("chatgpt", c.controls);
    // Has to hold before the value is dereferenced, and a failure stops the remaining cases.
    ASSERT_FALSE(o.error) << c.what << ": " << error_text(o.error);
    EXPECT_EQ(*o.value, c.want) << c.what;
    EXPECT_EQ(o.lines.size(), 1u) << c.what;
  }
}

// There is no chip here, yet `proMark` is true: the trigger alone sets both it and `modelPro`, and
// that outweighs the upgrade button.
TEST_F(DomTier, ChatgptSignalsLineAndAFailedRead) {
  auto o = read("chatgpt", Record::array({control("trigger", "Extended Pro"),
                                          control("button", "Upgrade to Plus")}));
  EXPECT_EQ(*o.value, "pro");
  EXPECT_THAT(o.lines,
              ElementsAre("[INFO] [pro_tier:chatgpt] DOM tier signals: upsell=True ('Upgrade to "
                          "Plus') proMark=True modelPro=True ('Extended Pro') "
                          "candidates=['Extended Pro', 'Upgrade to Plus']"));

  // A closed page makes the read itself fail. The failure is not thrown: it becomes "unsure", and
  // its own line takes the place of the signals line.
  auto page = first_page();
  run(page->close());
  auto failed = outcome(_chatgpt_dom_tier(page));
  ASSERT_FALSE(failed.error) << error_text(failed.error);
  EXPECT_EQ(*failed.value, "unsure");
  ASSERT_EQ(failed.lines.size(), 1u);
  EXPECT_TRUE(failed.lines[0].starts_with("[INFO] [pro_tier:chatgpt] DOM tier read failed: "))
      << failed.lines[0];
}

}  // namespace
}  // namespace zv::browser::test
