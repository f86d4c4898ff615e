#include "cli/help.hpp"

#include <algorithm>
#include <cstdio>

#include "cli/standins.hpp"
#include "core/console.hpp"
#include "core/text.hpp"

namespace zv::cli {

namespace {

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

struct Group {
  std::string title;
  std::vector<HelpRow> rows;
};

std::vector<Group> groups() {
  const std::string p = standin::checkout_invocation() + " ";
  return {
      {"Daily",
       {
           {p + "--pair", "Pair this PC to your Zelvane account (5-stage guided setup)"},
           {p + "--serve", "Run the backend in the foreground (Ctrl+C to stop)"},
           {p + "\"<topic>\"", "One-shot CLI research run (no web app)"},
       }},
      {"Lifecycle (supervised auto-restart)",
       {
           {p + "--resurrect",
            "Install OS-native supervisor \u2014 auto-start at login + restart on crash"},
           {p + "--restart",
            "Restart the backend onto a newly installed version (the step after --update / zv-apps upgrade); keeps On "
            "Startup on"},
           {p + "--retire",
            "Disable On Startup \u2014 removes the supervisor; foreground --serve unchanged"},
           {p + "--unpair", "Fully disconnect this PC (deletes token + device doc + local config)"},
           {p + "--unpair --deep",
            "Same as --unpair, but ALSO wipes browser-profile*/ dirs + pair-time API keys + stale worker-state files "
            "+ resets workerCount"},
       }},
      {"Agent \u2014 drive Zelvane from chat (Hermes / OpenClaw)",
       {
           {p + "agent connect [hermes|openclaw]",
            "Connect a chat runtime \u2014 branded 4-step flow (detects Windows + WSL; auto if omitted)"},
           {p + "agent resurrect",
            "Run the bridge in the background + on every login (windowless)"},
           {p + "agent retire",
            "Stop the background bridge + remove the login pin (session + skill untouched)"},
           {p + "agent serve",
            "Run the bridge in the foreground (this terminal) \u2014 holds your account session"},
           {p + "agent login", "Sign the agent in (add --remote to approve from your phone)"},
           {p + "agent status", "Bridge + session + autostart + runtime at a glance"},
           {p + "agent doctor",
            "Health + connectivity check (incl. WSL mirrored-networking prerequisite)"},
           {p + "agent disconnect",
            "Full teardown \u2014 remove the skill from the runtime AND sign out (the app's Revoke twin)"},
           {p + "agent --help",
            "Full agent command list (device / research / watch / skip / cancel / stop \u2026)"},
       }},
      {"Advanced",
       {
           {p + "--brief-file <path>", "Skip Phase 1 \u2014 start from an existing brief.md"},
           {p + "--pdf <file> [--pdf <file>...]", "Attach PDF(s) to Phase 1 (repeatable)"},
           {p + "--resume <queue-name|path>", "Resume a previous run from its queue/ directory"},
           {p + "--port <N>", "Override the default port 8000 for --serve"},
           {p + "--env-file <path>",
            "Load env vars from a custom file (default: .vx-supervisor.env)"},
           {p + "--api-key <key>",
            "One-shot Anthropic key override (bypasses Firestore / env resolve)"},
       }},
      {"Diagnostics",
       {
           {p + "--doctor",
            "Diagnose + auto-repair common issues (pair state / Chromium / supervisor / DISPLAY / port 8000)"},
       }},
      {"Internal / Debug",
       {
           {p + "--daemon-loop", "Wrapper that keeps --serve alive; spawned by the supervisor"},
           {p + "--verbose", "Tee extra logs to stdout (combine with any other command)"},
           {p + "--version", "Print the installed version (+ any available update)"},
       }},
  };
}

}  // namespace

void _section(const std::string& title, const std::vector<HelpRow>& rows) {
  using namespace core;
  const std::string checkout = standin::checkout_invocation();
  const std::string prog = standin::prog();
  std::vector<HelpRow> shown;
  size_t width = 0;
  for (const auto& [cmd, desc] : rows) {
    shown.emplace_back(replace_all(cmd, checkout, prog), desc);
    width = std::max(width, char_count(shown.back().first));
  }
  std::string s = "  " + _c(_BOLD, title) + "\n";
  s += "  " + standin::rule("\u2500", _DIM, 64) + "\n";
  for (const auto& [cmd, desc] : shown) {
    std::string padded = cmd + std::string(width - char_count(cmd), ' ');
    s += "  " + _c(_BOLD, padded) + "   " + _c(_DIM, desc) + "\n";
  }
  s += "\n";
  out(s);
}

void run_commands_help() {
  using namespace core;
  standin::branded_header("manuale", _BOLD + _ACCENT, "command reference");
  out("\n");
  for (const auto& g : groups()) _section(g.title, g.rows);

  std::string platform = standin::supervisor_platform();
  std::string sup;
  if (platform == "Darwin") {
    sup = "\u2022 macOS supervisor: ~/Library/LaunchAgents/com.vxresearch.supervisor.plist";
  } else if (platform == "Linux") {
    sup = "\u2022 Linux supervisor: ~/.config/systemd/user/vxresearch-supervisor.service";
  } else {
    sup = "\u2022 Windows supervisor: Scheduled Task `ZelvaneBackend`";
  }
  std::string s;
  s += "  " + _c(_DIM, sup) + "\n";
  s += "  " +
       _c(_DIM,
          "  (Cross-platform: Windows Scheduled Task / macOS LaunchAgent / Linux systemd-user)") +
       "\n";
  s +=
      "  " +
      _c(_DIM,
         "\u2022 Config file: .vx-supervisor.env  (template at scripts/vx-supervisor.env.example)") +
      "\n";
  s += "  " + _c(_DIM, "\u2022 Pipeline broken? Run") + "  " +
       _c(_BOLD, standin::prog() + " --doctor") + "  " + _c(_DIM, "to diagnose + auto-fix.") + "\n";
  s += "  " + _c(_DIM, "\u2022 Full docs: README.md   \u00b7   ARCHITECTURE.md") + "\n";
  s += "\n";
  out(s);
}

}  // namespace zv::cli
