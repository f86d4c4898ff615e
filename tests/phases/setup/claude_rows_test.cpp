// The short-rows read after the Effort row was pressed, on Claude's composer face, and the
// effort-label test over what it read.
#include "browser/claude/effort_rows.hpp"
#include "browser/page_script.hpp"
#include "phases/setup/claude_effort.hpp"
#include "tests/browser/signin_fixture.hpp"

namespace zv::phases {
namespace {

class ClaudeRows : public browser::test::SessionPageTest {};

TEST_F(ClaudeRows, ShortRenderedRowsOnceEachNormalisedAndAtMostTwenty) {
  server.set_state("claude-mode-face", {{"model", "Opus 5"}});
  auto page = open("claude.ai", "/mode-face.html");
  run(page->evaluate(R"(() => {
    const m = document.createElement('div');
    m.setAttribute('role', 'menu');
    const add = (tag, text, attrs = {}) => {
      const e = document.createElement(tag);
      for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
      e.textContent = text;
      m.appendChild(e);
      return e;
    };
    add('div', '  MAX  ', {role: 'menuitemradio'});
    add('div', 'Max effort and a longer text', {role: 'menuitemradio'});
    add('div', 'High', {role: 'menuitemradio'});
    add('li', 'high');
    add('div', 'Hidden', {role: 'option', style: 'display:none'});
    add('span', 'not a row');
    for (let i = 0; i < 30; ++i) add('button', 'r' + i);
    document.body.appendChild(m);
  })"));
  Record rows = run(browser::eval_script(page, browser::claude::_CLAUDE_SHORT_ROWS_JS));
  ASSERT_TRUE(rows.is_array());
  auto got = rows.get<std::vector<std::string>>();
  ASSERT_EQ(got.size(), 20u);
  // The composer face's own model button comes first.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{"opus 5", "max", "high", "r0"}));
  EXPECT_TRUE(_effort_labels_shown(got));
}

}  // namespace
}  // namespace zv::phases
