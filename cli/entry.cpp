#include "cli/entry.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <filesystem>

#include "cli/help.hpp"
#include "cli/login.hpp"
#include "cli/module_load.hpp"
#include "cli/restart.hpp"
#include "cli/resurrect.hpp"
#include "cli/retire.hpp"
#include "cli/self_update.hpp"
#include "cli/slot_guard.hpp"
#include "cli/unpair.hpp"
#include "cli/doctor.hpp"
#include "cli/pair.hpp"
#include "cli/standins.hpp"
#include "cli/version.hpp"
#include "core/api_keys.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/record.hpp"
#include "core/record_fields.hpp"
#include "core/interrupt.hpp"
#include "core/line_reader.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "core/proc.hpp"
#include "run/pipeline.hpp"
#include "serve/server.hpp"
#include "supervisor/daemon.hpp"
#include "supervisor/env_file.hpp"

namespace zv::cli {

namespace {

void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// A file name the way the run log lists it: in single quotes (double quotes when it holds a
// single quote and no double quote), backslashes and the chosen quote escaped.
std::string quoted_name(const std::string& s) {
  char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string r(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) r += '\\';
    r += c;
  }
  return r + q;
}

// Ends a command that this build does not carry yet: one line, status 2.
int not_available(Command c) {
  std::fflush(stdout);
  std::string line =
      standin::prog() + ": " + command_name(c) + " is not available in this build yet\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 2;
}

int usage_error(const std::string& message) {
  std::fflush(stdout);
  std::string text = usage_error_text(standin::prog(), message);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 2;
}

// Why a file named on the command line cannot be read, or nothing when it can.
std::optional<std::string> unreadable_file(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path path(name);
  if (name.empty()) return std::string("the file name is empty");
  if (!std::filesystem::exists(path, ec)) return "no such file: " + name;
  if (std::filesystem::is_directory(path, ec)) return "is a folder, not a file: " + name;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return "cannot read " + name + ": " + std::strerror(errno);
  std::fclose(f);
  return std::nullopt;
}

// Why `--resume` does not take `dir`, when its owner.json names a research of the web app (or
// cannot be read, so that it may): none for a folder of this computer's own runs.
std::optional<std::string> served_folder_refusal(const std::filesystem::path& dir) {
  const std::filesystem::path owner = dir / "owner.json";
  std::error_code ec;
  if (!std::filesystem::exists(owner, ec)) return std::nullopt;
  const std::string name = (dir.has_filename() ? dir.filename() : dir.parent_path().filename()).string();
  const auto text = core::read_file(owner);
  const auto rec = text ? core::parse_record(*text) : std::nullopt;
  if (!rec || !rec->is_object())
    return "the run folder " + name + " has an owner.json that cannot be read, so it may be a research of the web "
           "app — --resume takes only a run of this computer's own; resume a web app research with its Resume in "
           "the web app";
  const std::string rid = core::text_at(*rec, "researchId");
  if (core::text_at(*rec, "uid").empty() || rid.empty()) return std::nullopt;
  return "the run folder " + name + " is research " + rid +
         " of the web app — resume it with its Resume in the web app, which runs it bound to its research "
         "(--resume takes only a run of this computer's own)";
}

volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

// The agent command: in a source checkout the in-tree front door runs as a child in the
// agent folder; otherwise the hand-off goes through the installer.
int agent_front_door(const std::vector<std::string>& agent_args) {
  if (!_is_source_checkout()) return _delegate_agent_via_installer(agent_args);
  auto agent_dir = standin::module_file_resolved().parent_path() / "agent";
  std::vector<std::string> argv{(agent_dir / _AGENT_FRONT_DOOR).string()};
  argv.insert(argv.end(), agent_args.begin(), agent_args.end());
  core::ProcOptions po;
  po.out = core::Stdio::Inherit;
  po.err = core::Stdio::Inherit;
  po.stdin_inherit = true;  // `agent connect` and `agent login` ask at the terminal
  po.cwd = agent_dir.string();
  std::fflush(stdout);
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  g_interrupted = 0;
  ::sigaction(SIGINT, &sa, &old);
  auto r = core::run_process(argv, po);
  ::sigaction(SIGINT, &old, nullptr);
  if (g_interrupted) return 130;
  if (!r.started) throw std::runtime_error("could not start the agent front door: " + r.error);
  if (r.term_signal) return 128 + r.term_signal;
  return r.exit_code;
}

// A research run at the terminal to its end on the loop: its exit status, 0 only for a run
// that reached its hand-over or found the run already done (Ctrl+C, SIGTERM and SIGHUP that it
// passes on end the process as a cancellation).
int run_at_terminal(run::RunParams params, long long worker_id) {
  if (auto refusal = claim_slot_for_terminal_run(worker_id, params.resume_dir)) {
    std::fflush(stdout);
    const std::string line = standin::prog() + ": " + *refusal + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  core::route_term_and_hangup_to_interrupt();
  standin::set_cli_mode(true);
  core::_bind_cli_api_key(params.api_key);
  params.outcome = std::make_shared<run::RunOutcome>();
  auto outcome = params.outcome;
  // The loop ends with the run: work the run left behind (a phase cancelled by Ctrl-C, still
  // unwinding) does not keep the process.
  std::exception_ptr failure;
  asio::co_spawn(core::loop(), run::run_pipeline(std::move(params)),
                 [&failure](std::exception_ptr e) {
                   failure = e;
                   core::loop().stop();
                 });
  core::run_loop();
  if (failure) std::rethrow_exception(failure);
  return outcome->finished ? 0 : 1;
}

void print_version() {
  using namespace core;
  std::string s =
      "  " + _c(_BOLD + _ACCENT, "Zelvane") + "  " + _c(_BOLD, "v" + _zv_version()) + "\n";
  out(s);
  std::optional<std::pair<std::string, std::string>> pending;
  try {
    pending = _restart_pending();
  } catch (...) {
  }
  if (pending) {
    out("  " + _c(_WARN, "\u26a0") + "  " + _c(_DIM, "but the backend is still SERVING") + " " +
        _c(_BOLD, "v" + pending->first) + "  " + _c(_DIM, "\u2014 restart to apply:") + "  " +
        _c(_BOLD, standin::prog() + " --restart") + "\n");
  }
  std::optional<std::string> newer;
  try {
    newer = _newer_version_notice();
  } catch (...) {
  }
  if (newer) {
    out("  " + _c(_OK, "\u2b06") + "  " + _c(_DIM, "v" + *newer + " available \u2014 run") + "  " +
        _c(_BOLD, standin::prog() + " --update") + "\n");
  }
}

}  // namespace

std::string command_name(Command c) {
  switch (c) {
    case Command::Help: return "--help";
    case Command::Update: return "--update";
    case Command::Uninstall: return "--uninstall";
    case Command::Doctor: return "--doctor";
    case Command::Resurrect: return "--resurrect";
    case Command::Restart: return "--restart";
    case Command::Retire: return "--retire";
    case Command::Unpair: return "--unpair";
    case Command::DaemonLoop: return "--daemon-loop";
    case Command::Login: return "--login";
    case Command::Pair: return "--pair";
    case Command::Serve: return "--serve";
    case Command::Resume: return "--resume";
    case Command::OneShot: return "the one-shot research run";
  }
  return "this command";
}

bool shows_restart_nudge(const Options& o) {
  return !(o.serve || o.daemon_loop || o.restart || o.update || o.retire || o.unpair ||
           o.resurrect);
}

Dispatch plan_dispatch(const Options& o) {
  Dispatch d;
  const std::pair<bool, Command> first[] = {
      {o.show_help, Command::Help},      {o.update, Command::Update},
      {o.uninstall, Command::Uninstall}, {o.doctor, Command::Doctor},
      {o.resurrect, Command::Resurrect}, {o.restart, Command::Restart},
      {o.retire, Command::Retire},       {o.unpair, Command::Unpair},
  };
  for (const auto& [set, cmd] : first) {
    if (set) {
      d.command = cmd;
      d.deep = cmd == Command::Unpair && o.deep;
      return d;
    }
  }
  long long worker = std::max<long long>(1, o.worker_id);
  d.worker_id = worker;
  d.port = o.port ? *o.port : 8000 + worker - 1;
  const std::pair<bool, Command> second[] = {
      {o.daemon_loop, Command::DaemonLoop},
      {o.login, Command::Login},
      {o.pair, Command::Pair},
      {o.serve, Command::Serve},
      {o.resume && !o.resume->empty(), Command::Resume},
  };
  d.command = Command::OneShot;
  for (const auto& [set, cmd] : second) {
    if (set) {
      d.command = cmd;
      break;
    }
  }
  return d;
}

int main(const std::vector<std::string>& argv) {
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());

  // 1. The agent front door: nothing else of the entry runs for it.
  if (!args.empty() && (args[0] == "agent" || args[0] == "--agent"))
    return agent_front_door(std::vector<std::string>(args.begin() + 1, args.end()));

  // 2. State files of older builds move into the state folder.
  standin::migrate_state_to_home();

  // 3. Options.
  auto parsed = parse_options(args);
  if (auto* err = std::get_if<UsageError>(&parsed)) return usage_error(err->message);
  const Options& o = std::get<Options>(parsed);

  // 4. --version comes before everything else.
  if (o.show_version) {
    print_version();
    return 0;
  }

  // 5. The restart nudge, 6. the env file, 7. the API-key names.
  if (shows_restart_nudge(o)) _warn_if_restart_pending();
  std::error_code ec;
  Record loaded;
  if (o.env_file && !o.env_file->empty()) {
    loaded = supervisor::_load_env_file(std::filesystem::path(*o.env_file));
  } else if (auto def = standin::env_file_default_path(); std::filesystem::exists(def, ec)) {
    loaded = supervisor::_load_env_file(def);
  }
  // The module load read its settings before the file: what the file set counts from here on.
  if (!loaded.empty()) read_environment_settings();
  standin::migrate_legacy_api_keys();

  // 8-10. Exactly one command.
  Dispatch d = plan_dispatch(o);
  if (d.worker_id) standin::set_worker_id(static_cast<int>(*d.worker_id));
  switch (d.command) {
    case Command::Help: run_commands_help(); return 0;
    case Command::Update: return _self_update();
    case Command::Uninstall: return _self_uninstall();
    case Command::Pair: {
      // Stage 1 to its end on the loop; it reports its own failures, and the status says whether
      // the device ended paired (Ctrl+C it did not handle ends the run as a cancellation).
      auto run = asio::co_spawn(core::loop(), cmd_pair_v2(core::PROFILE_DIR.string()),
                                asio::use_future);
      core::run_loop();
      return run.get() ? 0 : 1;
    }
    case Command::Login: {
      // To its end on a fresh loop; end of input that reaches this far is the user's cancel.
      auto run = asio::co_spawn(core::loop(), run_login(), asio::use_future);
      core::run_loop();
      try {
        return run.get() ? 0 : 1;
      } catch (const core::EndOfInput&) {
        throw core::KeyboardInterrupt{};
      }
    }
    case Command::Serve: {
      // One server per slot, decided before anything is written: a slot another process serves
      // is refused at once with the taken port's status, touching nothing that worker holds.
      if (auto refusal = claim_slot_for_serving(*d.worker_id)) {
        std::fflush(stdout);
        const std::string line = *refusal + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return serve::kPortTakenExitStatus;
      }
      // A listener on the worker's address (127.0.0.1, or the port on every address) ends the
      // start the same way before anything is written either: the worker's own bind comes only
      // after its boot, and a start that cannot serve must not take up requests, name itself
      // the running version or touch its slot's files first.
      if (const serve::ServeHooks hooks = serve::serve_hooks(); hooks.wait_for_port_free) {
        const int port = static_cast<int>(*d.port);
        bool free = true;
        try {
          free = hooks.wait_for_port_free(port, serve::kPortProbeSec);
        } catch (const std::exception&) {
        }
        if (!free) {
          serve::refuse_taken_port(port);
          return serve::kPortTakenExitStatus;
        }
      }
      // The worker on the loop until it stops; its exit status 3 (port taken) unwinds from here.
      _write_running_version();
      hold_slot_while_serving(*d.worker_id);
      std::exception_ptr failure;
      asio::co_spawn(core::loop(), serve::run_server(static_cast<int>(*d.port)),
                     [&failure](std::exception_ptr e) {
                       failure = e;
                       core::loop().stop();
                     });
      core::run_loop();
      if (failure) std::rethrow_exception(failure);
      return 0;
    }
    case Command::Restart: return run_restart();
    case Command::Resurrect: return run_resurrect() ? 0 : 1;
    case Command::Retire: return run_retire() ? 0 : 1;
    case Command::Doctor: return run_doctor();
    case Command::Unpair: return run_unpair(d.deep) ? 0 : 1;
    case Command::DaemonLoop: supervisor::run_daemon_loop(static_cast<int>(d.port.value_or(8000))); return 0;
    case Command::Resume: {
      // A brief that cannot be read is refused before the run folder is touched.
      if (o.brief_file) {
        if (auto why = unreadable_file(*o.brief_file))
          return usage_error("argument --brief-file/-b: " + *why);
      }
      std::filesystem::path dir(*o.resume);
      if (!dir.is_absolute()) dir = standin::program_dir() / "queues" / dir;
      // A served run's folder belongs to its research: run here it would be bound to none, and
      // the web app's research would never move again. It is refused before the slot or the
      // folder is touched.
      if (auto refusal = served_folder_refusal(dir)) {
        std::fflush(stdout);
        const std::string line = standin::prog() + ": " + *refusal + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 1;
      }
      core::log("Resuming from: " + dir.string());
      // The run goes on from its folder's files: PDFs given again are not taken, and a brief
      // only where the folder has none (the set-up says which).
      if (!o.pdf.empty())
        core::log("--pdf not used: --resume continues from the run folder's own files", "WARN");
      run::RunParams params;
      if (o.brief_file) params.brief_file = std::filesystem::path(*o.brief_file);
      params.topic = o.topic.value_or("");
      params.resume_dir = dir;
      params.verbose = o.verbose;
      params.api_key = o.api_key;
      params.email = o.email;
      return run_at_terminal(std::move(params), *d.worker_id);
    }
    case Command::OneShot: {
      if (!o.topic || o.topic->empty())
        return usage_error("Provide topic: " + standin::prog() + " \"Your topic\"");
      // A brief or a PDF that cannot be read is refused before the run makes its folder or
      // opens a browser.
      if (o.brief_file) {
        if (auto why = unreadable_file(*o.brief_file))
          return usage_error("argument --brief-file/-b: " + *why);
      }
      for (const auto& pdf : o.pdf) {
        if (auto why = unreadable_file(pdf)) return usage_error("argument --pdf: " + *why);
      }
      core::log("Topic: " + *o.topic);
      if (o.brief_file) core::log("Brief: " + *o.brief_file + " (skipping Phase 1)");
      if (!o.pdf.empty()) {
        std::string names;
        for (const auto& p : o.pdf) {
          if (!names.empty()) names += ", ";
          std::string trimmed = p;
          while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
          names += quoted_name(std::filesystem::path(trimmed).filename().string());
        }
        core::log("PDFs: [" + names + "]");
      }
      run::RunParams params;
      params.topic = *o.topic;
      for (const auto& pdf : o.pdf) params.pdf_paths.emplace_back(pdf);
      if (o.brief_file) params.brief_file = std::filesystem::path(*o.brief_file);
      params.verbose = o.verbose;
      params.api_key = o.api_key;
      params.email = o.email;
      return run_at_terminal(std::move(params), *d.worker_id);
    }
    default: return not_available(d.command);
  }
}

int entry(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
  int rc = main(words);
  std::fflush(stdout);
  return rc;
}

}  // namespace zv::cli
