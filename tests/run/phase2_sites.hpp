// The deep-research stage over the real phase 2 on the three fixture sites: each agent's
// conversation is its site's finished Deep Research page, the real poller sees the done marker
// there, and the real recording extracts and files each report. Only the agent starts are
// stood in for (they open the conversation tab; their own tests drive the set-up pages), with
// the generation check, the tier reads and Gemini's research start that follow them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "browser/browser.hpp"
#include "core/record.hpp"
#include "cli/module_load.hpp"
#include "phases/phase2/phase2.hpp"
#include "peers/fixture_server.hpp"
#include "testkit/testkit.hpp"

namespace zv::run::test {

struct DeepResearchSite {
  const char* name;
  const char* host;
  const char* conversations;  // the path prefix its conversation page is served under
  const char* page;
  const char* path;
  const char* state;
};
inline constexpr DeepResearchSite kDeepResearchSites[] = {
    {"ChatGPT", "chatgpt.com", "/c/", "done.html", "/c/6780aa01", "chatgpt-done"},
    {"Claude", "claude.ai", "/chat/", "artifact.html", "/chat/4b1c-77de", "claude-artifact"},
    {"Gemini", "gemini.google.com", "/app/", "done.html", "/app/9f3e21c0", "gemini-done"},
};

inline const DeepResearchSite& deep_research_site(const std::string& name) {
  for (const auto& s : kDeepResearchSites)
    if (name == s.name) return s;
  throw std::out_of_range(name);
}

// Serves the conversation pages; call before the browser starts.
inline void serve_deep_research_sites(testkit::FixtureServer& server) {
  for (const auto& s : kDeepResearchSites) server.serve_prefix(s.host, s.conversations, s.page);
}

// Each report finished with `chars` characters of text and its done marker: ChatGPT's in the
// last answer, Gemini's in its Deep Research panel, Claude's in the artifact its card opens.
inline void finish_deep_research(testkit::FixtureServer& server, size_t chars) {
  const auto n = static_cast<long long>(chars);
  server.set_state("chatgpt-done", Record{{"phase", "done"}, {"text", n}, {"sources", 4}, {"steps", 3}});
  server.set_state("gemini-done", Record{{"phase", "done"}, {"text", 300}, {"sources", 4}, {"steps", 3},
                                         {"panel", std::string(chars, 'g')}});
  server.set_state("claude-artifact",
                   Record{{"chat", "<p>I finished the research.</p><div class=\"artifact-card card\" data-opens=\"panel\">"
                                   "<div>Tidal power report</div></div>"},
                          {"extra", "<p>Research complete \u00b7 42 sources</p>"},
                          {"panel", "<div class=\"markdown\"><p>" + std::string(chars, 'c') + "</p></div>"}});
}

// The words each agent's report repeats while it is still being written.
inline std::string partial_words(const std::string& name) {
  if (name == "ChatGPT") return "ChatGPT so far: the tide follows the moon. ";
  if (name == "Gemini") return "Gemini so far: spring tides peak at new moon. ";
  return "Claude so far: a tidal lagoon stores its head. ";
}

// The first `chars` characters of the partial report of `name`.
inline std::string partial_report(const std::string& name, size_t chars) {
  const std::string words = partial_words(name);
  std::string text;
  while (text.size() < chars) text += words;
  return text.substr(0, chars);
}

// Each research still running, its report written up to `chars` characters where the site
// shows a report being written: ChatGPT's in the last answer, Gemini's in its Deep Research
// panel, Claude's in the artifact its card opens; each page shows its Stop control.
inline void run_deep_research(testkit::FixtureServer& server, size_t chars) {
  server.set_state("chatgpt-done", Record{{"phase", "running"},
                                          {"text", static_cast<long long>(chars)},
                                          {"words", partial_words("ChatGPT")},
                                          {"sources", 2},
                                          {"steps", 2}});
  server.set_state("gemini-done", Record{{"phase", "running"}, {"text", 300}, {"steps", 2},
                                         {"panel", partial_report("Gemini", chars)}});
  server.set_state("claude-artifact",
                   Record{{"chat", "<p>Researching the tides.</p><div class=\"artifact-card card\" data-opens=\"panel\">"
                                   "<div>Tidal power report</div></div>"},
                          {"extra", "<button aria-label=\"Stop response\">\u25a0</button>"},
                          {"panel", "<div class=\"markdown\"><p>" + partial_report("Claude", chars) + "</p></div>"}});
}

// The program's wiring (the module load's own install), then the phase 2 neighbours with the
// starts stood in for.
class DeepResearchOnSites {
 protected:
  void install_deep_research(browser::BrowserPtr browser) {
    gap_ = std::make_unique<testkit::ScopedEnv>("VX_P2_STAGGER_SEC", std::string("0"));  // no startup gaps
    cli::install_program_hooks();

    phases::Phase2Neighbours t = phases::phase2_neighbours();
    std::vector<std::string>* started = &started_;
    t.start_agent_no_gemini_wait = [browser, started](browser::BrowserPtr, const core::llm::AnthropicClient*,
                                                      std::string, std::string, std::string, std::string,
                                                      std::string label, std::string platform, bool,
                                                      std::optional<std::filesystem::path>, std::vector<std::string>,
                                                      cdp::PagePtr) {
      started->push_back(label + " " + platform);
      return open_conversation(browser, platform);
    };
    t.wait_until_verified = [](browser::VerifyFn, cdp::PagePtr, std::string, browser::VerifyOptions) {
      return answer(true);
    };
    t.gemini_dom_tier = [](cdp::PagePtr) { return tier(); };
    t.chatgpt_dom_tier = [](cdp::PagePtr) { return tier(); };
    t.gemini_research_start = [](phases::Phase2Run& run) -> asio::awaitable<void> {
      phases::P2Agent a;
      a.page = run.gemini_page;
      a.url = run.gemini_page ? run.gemini_page->url() : std::string();
      a.verified = true;
      a.research_started_at = phases::_p2_epoch_seconds();
      run.agents.set("Gemini", a);
      co_return;
    };
    phases::set_phase2_neighbours(std::move(t));
  }
  void uninstall_deep_research() {
    phases::set_phase2_neighbours(phases::default_phase2_neighbours());
    cli::install_program_hooks();
    gap_.reset();
  }

  std::vector<std::string> started_;  // "<label> <platform>", in order

 private:
  static asio::awaitable<std::pair<cdp::PagePtr, bool>> open_conversation(browser::BrowserPtr browser,
                                                                        std::string platform) {
    const auto& site = deep_research_site(platform);
    cdp::PagePtr page = co_await browser->new_tab(testkit::FixtureServer::url(site.host, site.path));
    co_return std::make_pair(page, true);
  }
  static asio::awaitable<bool> answer(bool v) { co_return v; }
  static asio::awaitable<std::string> tier() { co_return std::string("pro"); }

  std::unique_ptr<testkit::ScopedEnv> gap_;
};

}  // namespace zv::run::test
