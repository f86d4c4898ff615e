// The macOS supervisor: a per-user launchd agent that runs the launcher with `--daemon-loop`
// and the env file, kept alive and started at most once every 10 s. Installing and removing it
// (the detection lives with the other platforms' in platform_probe).
#pragma once

#include <string>

#include "supervisor/service_common.hpp"

namespace zv::supervisor {

// Refuses for root; seeds the env file, warns when the program folder lies where the privacy
// protection can block a background service, writes the agent file, unloads an older agent,
// loads, enables and kick-starts the new one, stops every `--serve` process and waits (5 s by
// default) for the daemon-loop.
ArmResult _arm_supervisor_macos(const ServiceOptions& opts = {});

// Rewrites the installed agent file when it runs this installation's launcher and differs from
// what this installation writes (an agent of an earlier version names the version folder an
// upgrade removes as its working folder), then unloads and loads it again. No agent, or
// another copy's: nothing is done.
UnitRefresh _refresh_supervisor_plist_macos();

// Refuses for root; unloads the agent, deletes its file and clears every daemon-loop and
// `--serve` process (never the caller's own).
DisarmResult _disarm_supervisor_macos(const ServiceOptions& opts = {});

namespace detail {

struct PlistInputs {
  std::string launcher;
  std::string env_file;
  std::string module_dir;  // the working directory
  std::string out_log;
  std::string err_log;
  std::string path_value;
};

// "&", "<" and ">" as entities (quotes stay as they are).
std::string plist_escaped(std::string_view v);

// The agent file's text. Throws std::invalid_argument, with the reason, for a value holding a
// control character (no property list can carry one as written).
std::string plist_content(const PlistInputs& in);

// "gui/<real uid>" and "gui/<real uid>/<label>".
std::string gui_domain();
std::string service_target();

}  // namespace detail

}  // namespace zv::supervisor
