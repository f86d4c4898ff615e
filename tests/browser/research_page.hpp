// The Gemini and Claude fixture conversations for the page readers' tests: one page per
// service, drawn from the server's state before it is parsed, in a 1280×800 headless
// Chromium (so the panels' geometry rules are exact).
#pragma once

#include <initializer_list>
#include <string>

#include "cdp/cdp.hpp"
#include "browser/page_script.hpp"
#include "tests/cdp/harness.hpp"

namespace zv::testkit {

// One part of a conversation the fixture draws: `fields` with the part's `kind`.
inline Record part(const std::string& kind, Record fields = Record::object()) {
  fields["kind"] = kind;
  return fields;
}
// The parts of a conversation, in order.
inline Record parts(std::initializer_list<Record> list) {
  Record out = Record::array();
  for (auto& p : list) out.push_back(p);
  return out;
}

class ResearchPageTest : public BrowserTest {
 protected:
  ResearchPageTest() { viewport = {1280, 800}; }

  // Draws `parts` (see the fixture page's comment) on the service's conversation page.
  cdp::PagePtr open(const std::string& host, const Record& parts,
                             const std::string& doc_title = "") {
    Record state = {{"parts", parts}};
    if (!doc_title.empty()) state["doc_title"] = doc_title;
    server.set_state(host == "claude.ai" ? "claude-research" : "gemini-research", state);
    auto page = first_page();
    run(page->goto_(FixtureServer::url(host, "/research.html"), "load"));
    return page;
  }
  cdp::PagePtr gemini(const Record& parts, const std::string& doc_title = "") {
    return open("gemini.google.com", parts, doc_title);
  }
  cdp::PagePtr claude(const Record& parts, const std::string& doc_title = "") {
    return open("claude.ai", parts, doc_title);
  }

  Record eval(const cdp::PagePtr& page, const std::string& script) {
    return run(browser::eval_script(page, script));
  }
};

}  // namespace zv::testkit
