// The page steps' link to the self-healing selector plug-in (`mendrel`): its entry table,
// resolved once per loaded plug-in, the shadow observation a built-in step records after it
// ran, and the one bounded heal a step may ask for after its own outcome check failed.
//
//   if (_mendrel_is_enabled())
//     co_await _mendrel_shadow_observe(page, "chatgpt.select_model", ok);
//   if (_mendrel_act_enabled())
//     healed = co_await _mendrel_try(page, "gemini.enable_deep_research", check, off_read);
//
// Neither hook raises into its caller (a cancellation passes): a failure inside is one INFO
// line and a neutral result. Both do nothing when no plug-in is loaded.
#pragma once

#include <asio.hpp>

#include <functional>
#include <string>

#include "cdp/page.hpp"
#include "core/plugin_api.hpp"
#include "core/record.hpp"

namespace zv::phases {

// The loaded plug-in's table (every entry null for a plug-in without a table of this version),
// or null when no plug-in is loaded.
const plugin::MendrelApi* _mendrel_api();

// The plug-in is loaded and its master switch answers true. A missing switch, or one that
// raises, reads as off.
bool _mendrel_is_enabled();
// The plug-in is loaded and its act switch answers true (missing or raising: off).
bool _mendrel_act_enabled();

// Records what the engine would have seen and decided for `intent_id` after a built-in step
// whose own outcome check gave `outcome_pass`: one observation record in the shadow log and,
// when capture is on, the snapshot. Clicks nothing.
asio::awaitable<void> _mendrel_shadow_observe(cdp::PagePtr page, std::string intent_id,
                                              bool outcome_pass);

// The caller's outcome check: whether the intent's target state holds now.
using MendrelCheck = std::function<asio::awaitable<bool>()>;

// One bounded heal of `intent_id`; true only when the heal verified the intent through
// `check_active`. `confirmed_off` only on a positive reading of the off state.
asio::awaitable<bool> _mendrel_try(cdp::PagePtr page, std::string intent_id,
                                   MendrelCheck check_active, bool confirmed_off);

// The loaded plug-in's probe of `region` (a region name or spec record) on `page`, through the
// same page interface the two hooks hand it. Raises the plug-in's error (an unknown region) and
// "mendrel plug-in has no probe_region entry" without an entry; null when no plug-in is loaded.
asio::awaitable<Record> _mendrel_probe(cdp::PagePtr page, Record region);

// The loaded plug-in's `heal_once` of `intent` (a contract as `load_intents` gives it) on
// `page`: its heal result record. `do_act` false is a dry run. Raises what the plug-in raises;
// null when no plug-in is loaded.
asio::awaitable<Record> _mendrel_heal(cdp::PagePtr page, Record intent, MendrelCheck check_active,
                                      bool confirmed_off, bool do_act);

// The observation record (14 fields) and the heal record (11 fields), as handed to
// `shadow_log`; a missing source key is null.
Record _mendrel_observation_record(const Record& intent, const std::string& intent_id,
                                   bool outcome_pass, const Record& snapshot,
                                   const Record& decision);
Record _mendrel_heal_record(const Record& intent, const std::string& intent_id,
                            const Record& result);
// The observation's platform: the intent's `platform` when it is set, else the id's part
// before its first "." (the whole id without one).
Record _mendrel_platform(const Record& intent, const std::string& intent_id);

}  // namespace zv::phases
