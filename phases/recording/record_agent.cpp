/*
 * Turns a finished agent's tab into a stored report and tells the app how it went. The text comes
 * from an extractor chosen by display name, is checked against the length seen while streaming,
 * goes to a local markdown file and then to Firestore. A failed extraction or a rejected length
 * empties the text, which makes the later steps skip themselves and leads to the failure events.
 * Progress snapshots, findings and Claude's panel flag are shared through the run's runtime state.
 * Success is announced only after the document is stored, because the announced link opens that
 * document. The installer at the end hands these functions to the round-robin poller's table.
 */
#include "phases/recording/record_agent.hpp"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "browser/page_script.hpp"
#include "cloud/connection.hpp"
#include "cloud/documents.hpp"
#include "cloud/events.hpp"
#include "cloud/pending_decision.hpp"
#include "cloud/research_doc.hpp"
#include "cloud/terminal_status.hpp"
#include "control/commands.hpp"
#include "control/failure_cards.hpp"
#include "control/runtime.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/record_fields.hpp"
#include "core/text.hpp"
#include "phases/extraction/chatgpt_ladder.hpp"
#include "phases/extraction/claude_ladder.hpp"
#include "phases/extraction/gemini_ladder.hpp"
#include "phases/recording/findings.hpp"
#include "phases/recording/parked_decisions.hpp"

namespace zv::phases {

using namespace std::chrono_literals;

// Looked up by the exact display name. The lambdas bring three extractors to one signature; they
// are plain functions that return the extractor's awaitable, so the arguments are moved straight
// through. Only Claude's entry uses the panel flag.
std::map<std::string, RecordExtractor> _RECORD_EXTRACTORS = {
    {"ChatGPT",
     [](cdp::PagePtr page, browser::BrowserPtr browser, const core::llm::AnthropicClient* c, std::string label,
        bool verbose, std::optional<bool>) {
       return extract_chatgpt_response(std::move(page), std::move(browser), c, std::move(label), verbose);
     }},
    {"Gemini",
     [](cdp::PagePtr page, browser::BrowserPtr browser, const core::llm::AnthropicClient* c, std::string label,
        bool verbose, std::optional<bool>) {
       return extract_gemini_response(std::move(page), std::move(browser), c, std::move(label), verbose);
     }},
    {"Claude",
     [](cdp::PagePtr page, browser::BrowserPtr browser, const core::llm::AnthropicClient* c, std::string label,
        bool verbose, std::optional<bool> panel_open) {
       // An unset flag is read as a closed panel.
       return extract_claude_response(std::move(page), std::move(browser), c, std::move(label), verbose,
                                      panel_open.value_or(false));
     }},
};

namespace {

constexpr auto kAfterSwitch = 1s;

// A snapshot count as an integer: numbers truncated, numeric text parsed, anything else 0.
long long int_of(const Record& v) {
  // Integers are taken before the general number case, because going through a double would lose
  // digits above 2^53.
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    // stoll reads leading digits, so "12 sources" gives 12. Text without a leading number, or a
    // number too large for the type, throws and becomes 0.
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// A document can be synced only with all three present: the database, the user id and the research
// id.
bool firestore_set_up() {
  return cloud::_firebase_db.load() != nullptr && !cloud::_fb_uid().empty() && !cloud::_fb_research_id().empty();
}

// The agent's progress snapshot; an empty record when there is none.
Record snapshot_of(const std::string& key) {
  // Returns a copy, so what the caller holds does not shift if the poller updates the snapshot
  // during an await. A value that is not an object is replaced by an empty record, so field
  // lookups always have an object to work on.
  const Record& all = control::_runtime.agent_progress_snapshots;
  const Record& s = core::field(all, key);
  return s.is_object() ? s : Record::object();
}

// The job owns its path and text through moved captures, so it depends on nothing in the caller
// while it runs. The folder is created first, since the first report of a run may find none.
asio::awaitable<void> write_report(std::filesystem::path file, std::string text) {
  auto job = [file = std::move(file), text = std::move(text)] {
    std::filesystem::create_directories(file.parent_path());
    core::write_file_atomic(file, text);
  };
  co_await core::run_blocking(std::move(job));
}

}  // namespace

// Lowers the name and drops blanks, so "Chat GPT" and "ChatGPT" both give "chatgpt". This key
// names the agent in events, snapshots and findings and forms the file name, so all of them must
// get it from here.
std::string _record_agent_key(const std::string& name) {
  std::string key;
  for (char ch : core::to_lower_ascii(name))
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') key += ch;
  return key;
}

// With research id "abc" and key "gemini" this is "/documents?open=abc:gemini". Without an id it
// is the plain documents page, which opens no particular report.
std::string _in_app_url(const std::string& key) {
  const std::string rid = cloud::_fb_research_id();
  return rid.empty() ? std::string("/documents") : "/documents?open=" + rid + ":" + key;
}

// Rejects text shorter than 30% of what was streamed: for 5000 expected characters the limit is
// 1500, so 1499 is rejected and 1500 passes. Below 1000 expected the figure is too small to judge
// by, and 0 characters is not a rejection but an empty extraction, handled as such by the caller.
// Multiplying before dividing keeps the rounding to a single cut.
bool _length_sanity_rejects(long long chars, long long expected) {
  return chars > 0 && expected >= 1000 && chars < expected * 3 / 10;
}

// Arguments are taken by value because the coroutine may suspend and outlive the expressions that
// made them. Failures of the tab switch, extraction, local save and announcements are caught where
// they happen, so one of them changes the outcome rather than ending the function. "done" requires
// both text and a stored document.
asio::awaitable<AgentResult> extract_and_record_agent(std::string name, cdp::PagePtr page,
                                                      browser::BrowserPtr browser,
                                                      const core::llm::AnthropicClient* cua_client,
                                                      std::filesystem::path queue_dir, long long elapsed_sec,
                                                      bool verbose, long long expected_text_len) {
  const std::string tag = "[" + name + "] ";
  const std::string key = _record_agent_key(name);
  const Record phase(2);

  cloud::emit_event("agent_progress", phase, key,
                    Record{{"status", "extracting"}, {"progress", "Extracting " + name + " research content…"}});

  try {
    // A failed switch is only logged; extraction is still tried, as it works on the page handle.
    if (browser) co_await browser->switch_to_page(page);
    co_await core::wait_clock().sleep(kAfterSwitch);
  } catch (...) {
    core::log(tag + "switch_to_page failed: " + browser::ordinary_failure_text(), "WARN");
  }

  // The extraction; Claude's panel flag is false again afterwards whatever happened.
  std::string text;
  // A name without an extractor leaves the text empty and ends in the failure branch with "0
  // chars".
  auto found = _RECORD_EXTRACTORS.find(name);
  if (found != _RECORD_EXTRACTORS.end() && found->second) {
    const bool is_claude = name == "Claude";
    std::optional<bool> panel_open;
    if (is_claude) panel_open = control::_runtime.claude_artifact_panel_open;
    // The exception is kept rather than handled at once, so the panel flag is reset in one place
    // for both outcomes. The rethrow then makes it the current exception again for
    // ordinary_failure_text(), which takes no argument.
    std::exception_ptr failure;
    try {
      RecordExtractor extractor = found->second;
      text = co_await extractor(page, browser, cua_client, name, verbose, panel_open);
    } catch (...) {
      failure = std::current_exception();
    }
    if (is_claude) control::_runtime.claude_artifact_panel_open = false;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        core::log(tag + "Content extraction error: " + browser::ordinary_failure_text(), "WARN");
      }
      text.clear();
    }
  }

  // Counted in characters, not bytes, so text with many multi-byte characters does not seem longer
  // than it is.
  if (!text.empty() && _length_sanity_rejects(static_cast<long long>(core::char_count(text)), expected_text_len)) {
    const long long len = static_cast<long long>(core::char_count(text));
    core::log(tag + "Length-sanity rejection: " + std::to_string(len) + " chars < 30% of streamed " +
                  std::to_string(expected_text_len) + " chars — likely wrong artifact",
              "WARN");
    try {
      cloud::emit_event("wrong_artifact_rejected", phase, key,
                        Record{{"op", "finalize_length_sanity"},
                               {"length", len},
                               {"expected", expected_text_len},
                               {"tier", "length_sanity"}});
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    // Emptied before anything is written, so the rejected text reaches neither the disk nor
    // Firestore.
    text.clear();
  }

  // Counted again because the text may have just been cleared. This number decides every step
  // below.
  const long long n_chars = static_cast<long long>(core::char_count(text));
  // `saved` means the local file is written; `md_saved` means the report is where the app needs
  // it. The second is only ever set after the first.
  bool saved = false, md_saved = false;
  std::string md_content;
  // An empty queue_dir skips the save, which leaves both flags false and the record "failed",
  // though the text is still returned in it.
  if (!text.empty() && !queue_dir.empty()) {
    try {
      const std::string file_name = key + ".md";
      md_content = "# " + name + " Deep Research\n\n" + text;
      co_await write_report(queue_dir / "documents" / file_name, md_content);
      // Set before the findings are looked for. They are an extra with a handler of their own, so
      // trouble there cannot undo the save.
      saved = true;
      core::log(tag + "Saved " + std::to_string(n_chars) + " chars to documents/" + file_name);
      try {
        // The findings come from the addresses the poller noted in the snapshot. Entries that are
        // not strings are dropped, and with no addresses left the search is skipped.
        const Record urls = core::list_at(snapshot_of(key), "source_urls");
        std::vector<std::string> list;
        for (const auto& u : urls)
          if (u.is_string()) list.push_back(u.get<std::string>());
        if (!list.empty()) {
          Record findings = _extract_findings(md_content, list);
          if (findings.is_array() && !findings.empty()) {
            // Taken before the move, after which `findings` no longer holds the list.
            const size_t count = findings.size();
            control::_runtime.agent_findings[key] = std::move(findings);
            core::log(tag + "Extracted " + std::to_string(count) + " cited-source findings");
          }
        }
      } catch (...) {
        core::log(tag + "findings extraction failed: " + browser::ordinary_failure_text(), "DEBUG");
      }
    } catch (...) {
      core::log(tag + "Local MD save failed: " + browser::ordinary_failure_text(), "WARN");
    }
  }

  if (saved) {
    if (firestore_set_up()) {
      cloud::DocumentRetryOptions opts;
      opts.label = name;
      md_saved = co_await cloud::save_document_to_firestore_with_retry(key, md_content, name + " Deep Research", opts);
    } else {
      // With no database, user or research id there is nothing to sync to, so the local file alone
      // counts as stored.
      md_saved = true;
    }
  }

  // Stays empty when there is no page or its address cannot be read; the result is recorded either
  // way.
  std::string conversation_url;
  try {
    if (page) conversation_url = page->url();
  } catch (...) {
    (void)browser::ordinary_failure_text();
    conversation_url.clear();
  }

  const bool has_anchor = !cloud::_fb_research_id().empty();
  const std::string in_app_url = _in_app_url(key);
  const std::string in_app_label = "Read " + name + " report";

  // The link needs all three: text to read, a research id to open it by, and a stored document
  // behind it. If one is missing, the agent is reported as failed.
  if (n_chars > 0 && has_anchor && md_saved) {
    // Each announcement from here on has its own try block, so one that fails does not hold back
    // the next.
    try {
      cloud::emit_event("link_extracted", phase, key,
                        Record{{"url", in_app_url}, {"label", in_app_label}, {"verified", true}, {"primary", true}});
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    // If the snapshot cannot be read, this empty record stands in and the completion event goes
    // out with zero counts and empty lists.
    Record snap = Record::object();
    try {
      snap = snapshot_of(key);
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    try {
      const Record source_urls = core::list_at(snap, "source_urls");
      // Takes the larger of the noted count and the list's length, so the two never contradict
      // each other: a count of 5 with 8 addresses gives 8, a count of 12 with 8 gives 12.
      const long long sources = std::max(int_of(core::field(snap, "sources")), static_cast<long long>(source_urls.size()));
      cloud::emit_event(
          "agent_progress", phase, key,
          Record{{"status", "complete"},
                 {"progress", "Content extracted: " + std::to_string(n_chars) + " chars (" +
                                  std::to_string(elapsed_sec) + "s)"},
                 {"partialTextLen", n_chars},
                 {"elapsedSec", elapsed_sec},
                 {"sourceUrls", source_urls},
                 {"sections", core::list_at(snap, "sections")},
                 {"steps", core::list_at(snap, "steps")},
                 {"searches", int_of(core::field(snap, "searches"))},
                 {"observedSources", int_of(core::field(snap, "observed_sources"))},
                 {"sources", sources},
                 {"links", Record::array({Record{{"label", in_app_label},
                                                 {"url", in_app_url},
                                                 {"verified", true},
                                                 {"primary", true}}})}});
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    try {
      cloud::_write_agent_terminal_status(key, "complete");
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    try {
      // Only an agent with a failure card on record gets the retraction. The event carries the
      // alert id built for this key and phase 2 and offers no actions.
      auto it = control::_AGENT_ERROR_CARD_TS.find(key);
      if (it != control::_AGENT_ERROR_CARD_TS.end()) {
        cloud::emit_event("pipeline_warning", phase, key,
                          Record{{"error", name + " finished — earlier alert cleared"},
                                 {"details", name + " completed its research (" + std::to_string(n_chars) +
                                                 " chars extracted); the earlier failure alert is stale."},
                                 {"actions", Record::array()},
                                 {"alert_id", control::_agent_error_alert_id(key, 2)},
                                 {"auto_clear_on_resume", true}});
        cloud::_clear_pending_decision(key);
        // Erased last: if the event or the clearing throws, the entry stays and still marks the
        // card as open.
        control::_AGENT_ERROR_CARD_TS.erase(key);
        core::log(tag + "Retracted the stale failure card — agent completed");
      }
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
  } else {
    std::string reason;
    // Empty text is tested first, because it also means that nothing was stored, and naming the
    // sync as the cause would mislead.
    if (n_chars == 0)
      reason = "0 chars";
    else if (has_anchor)
      reason = "Firestore document sync failed after retry — FE doc-reachable would never flip";
    else
      reason = "no research anchor (_fb_research_id missing)";
    try {
      cloud::emit_event("agent_progress", phase, key,
                        Record{{"status", "failed"},
                               {"progress", "Content extraction failed — " + reason + " (" +
                                                std::to_string(elapsed_sec) + "s)"},
                               {"partialTextLen", std::max(0LL, n_chars)},
                               {"elapsedSec", elapsed_sec}});
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
    try {
      // The stored status is "errored" while the event above says "failed"; on success both say
      // "complete" but the returned record says "done". These are separate vocabularies, so do not
      // merge them.
      cloud::_write_agent_terminal_status(key, "errored");
    } catch (...) {
      (void)browser::ordinary_failure_text();
    }
  }

  // Depends on the text alone, so the share link is still sought when the document could not be
  // synced.
  if (n_chars > 0)
    co_await _record_share_link(name, key, page, browser, cua_client, verbose, conversation_url);

  // The research id plays no part here: a run without Firestore whose local file was written is
  // "done".
  const bool done = n_chars > 0 && md_saved;
  // The text is kept even when the status is "failed", so an extracted report is not lost with a
  // failed sync. The record's own page is null; the live handle travels beside it in the
  // AgentResult.
  Record record{{"status", done ? "done" : "failed"},
                {"text", text},
                {"url", conversation_url},
                {"_in_app_url", in_app_url},
                {"verified", done},
                {"page", nullptr},
                {"elapsed_sec", elapsed_sec},
                {"md_saved", md_saved}};
  co_return AgentResult{std::move(record), page};
}

// Fills the poller's table by assignment, so a second call just replaces the same entries. The
// extract_fns entries return bare text without length check, saving or events, which is what the
// salvage of a skipped agent needs; a finished agent goes through extract_and_record_agent.
void install_recording_neighbours(RoundRobinNeighbours& t) {
  t.extract_fns["ChatGPT"] = [](cdp::PagePtr page, browser::BrowserPtr browser,
                                const core::llm::AnthropicClient* c, std::string label, bool verbose) {
    return extract_chatgpt_response(std::move(page), std::move(browser), c, std::move(label), verbose);
  };
  t.extract_fns["Gemini"] = [](cdp::PagePtr page, browser::BrowserPtr browser,
                               const core::llm::AnthropicClient* c, std::string label, bool verbose) {
    return extract_gemini_response(std::move(page), std::move(browser), c, std::move(label), verbose);
  };
  // The salvage of a stopped or skipped Claude reads with the panel as it finds it.
  t.extract_fns["Claude"] = [](cdp::PagePtr page, browser::BrowserPtr browser,
                               const core::llm::AnthropicClient* c, std::string label, bool verbose) {
    return extract_claude_response(std::move(page), std::move(browser), c, std::move(label), verbose, false);
  };
  t.extract_and_record_agent = [](std::string name, cdp::PagePtr page, browser::BrowserPtr browser,
                                  const core::llm::AnthropicClient* cua_client, std::filesystem::path queue_dir,
                                  long long elapsed_sec, bool verbose, long long expected_text_len) {
    return extract_and_record_agent(std::move(name), std::move(page), std::move(browser), cua_client,
                                    std::move(queue_dir), elapsed_sec, verbose, expected_text_len);
  };
  // Default arguments do not travel with a function pointer, so calls through the table must pass
  // `verbose` themselves.
  t.resolve_parked_agent_decision = &_resolve_parked_agent_decision;
}

}  // namespace zv::phases
