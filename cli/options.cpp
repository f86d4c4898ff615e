#include "cli/options.hpp"

#include <functional>

#include "core/regex.hpp"
#include "core/text.hpp"

namespace zv::cli {

namespace {

enum class Kind { Flag, Text, Int, List };

struct Spec {
  std::vector<std::string> long_names;  // the first is the option's name
  std::string short_name;               // "-x" or empty
  Kind kind;
  std::string metavar;
  std::string help;
  std::function<void(Options&, const std::string&, long long)> set;
};

// The installer that updates and removes the installed application.
constexpr const char* kInstaller = "zv-apps";

// The highest worker slot whose own port (8000 + slot - 1) is a port number.
constexpr long long kMaxWorkerId = 65535 - 8000 + 1;

const std::vector<Spec>& specs() {
  static const std::vector<Spec> table = [] {
    std::string inst = kInstaller;
    std::vector<Spec> t;
    auto flag = [&](std::vector<std::string> names, std::string s, std::string help,
                    bool Options::*field) {
      t.push_back({std::move(names), std::move(s), Kind::Flag, "", std::move(help),
                   [field](Options& o, const std::string&, long long) { o.*field = true; }});
    };
    auto text = [&](std::vector<std::string> names, std::string s, std::string mv, std::string help,
                    std::optional<std::string> Options::*field) {
      t.push_back({std::move(names), std::move(s), Kind::Text, std::move(mv), std::move(help),
                   [field](Options& o, const std::string& v, long long) { o.*field = v; }});
    };
    flag({"--help"}, "-h", "Show the Zelvane command reference (grouped by use-case).",
         &Options::show_help);
    t.push_back({{"--pdf"},
                 "",
                 Kind::List,
                 "PDF",
                 "PDF to attach (Phase 1)",
                 [](Options& o, const std::string& v, long long) { o.pdf.push_back(v); }});
    text({"--brief-file"}, "-b", "BRIEF_FILE", "Existing brief file (skip Phase 1)",
         &Options::brief_file);
    text({"--email"}, "-e", "EMAIL", "Email for Phase 6 delivery", &Options::email);
    text({"--api-key"}, "-k", "API_KEY", "CUA API key", &Options::api_key);
    flag({"--verbose"}, "-v", "", &Options::verbose);
    flag({"--pair"}, "", "First-time login setup", &Options::pair);
    flag(
        {"--login"}, "",
        "Open your REAL Chrome (not automated) per browser profile so you can sign in to "
        "ChatGPT/Gemini/Claude/NotebookLM by hand \u2014 the reliable way past Google's 'browser may not be "
        "secure' + Cloudflare's human-check, which block the pipeline's automated browser at sign-in. Verifies "
        "each login (+ Pro tier) and refreshes the app login badges if paired. Re-run whenever a session expires. "
        "No pairing required.",
        &Options::login);
    text({"--resume"}, "-r", "RESUME", "Resume from a previous queue directory (name or full path)",
         &Options::resume);
    flag({"--serve"}, "", "Start web app API server", &Options::serve);
    t.push_back(
        {{"--port"},
         "",
         Kind::Int,
         "PORT",
         "Server port. Default: 8000 for worker 1, 8000+(worker_id-1) for worker N. Pass explicitly only for "
         "non-default port mappings (testing / port collision recovery).",
         [](Options& o, const std::string&, long long n) { o.port = n; }});
    t.push_back(
        {{"--worker-id"},
         "",
         Kind::Int,
         "WORKER_ID",
         "Worker slot index (1-based). Worker N uses _profile_dir(N) for its browser and binds port "
         "8000+N-1 (unless --port overrides). Workers \u22652 are spawned by daemon-loop when "
         "research_config.json's workerCount > 1; set up via pair Stage 4's multi-profile loop. Default: 1 "
         "(single-worker, backward compat).",
         [](Options& o, const std::string&, long long n) { o.worker_id = n; }});
    flag({"--resurrect"}, "",
         "Enable On Startup: auto-start the backend at login and keep it running in the background",
         &Options::resurrect);
    flag({"--retire"}, "",
         "Disable On Startup: remove the auto-start scheduled task and stop the background backend",
         &Options::retire);
    flag(
        {"--restart"}, "",
        "Restart the running backend so it picks up a newly installed version (the step after --update / " +
            inst +
            " upgrade / the web installer). Keeps On Startup enabled \u2014 unlike --retire, which removes it.",
        &Options::restart);
    flag(
        {"--unpair"}, "",
        "Fully disconnect this machine from Zelvane (inverse of --pair): deletes token + device doc + local config",
        &Options::unpair);
    flag(
        {"--deep"}, "",
        "With --unpair: also wipe ALL Playwright browser profiles under ~/.zelvane/browser-profile*/ (clears "
        "ChatGPT/Gemini/Claude/NotebookLM logins across profile-1 and any profile-N set up via pair Stage 4 "
        "multi-profile loop). Also resets workerCount to 1 and wipes pair-time API keys "
        "(ANTHROPIC_API_KEY/GEMINI_API_KEY, plus retired legacy aliases CUA_API_KEY/GOOGLE_API_KEY) from Windows "
        "User-scope env or .vx-supervisor.env so the next --pair Stage 3 re-prompts and re-verifies. Useful when "
        "re-pairing to a different account or when the F4 cookie check refuses pair due to stale Google auth. "
        "Default: preserve profiles + keys.",
        &Options::deep);
    flag(
        {"--daemon-loop"}, "",
        "Internal: wrapper that keeps --serve alive by relaunching it on any exit. Used by the On Startup "
        "scheduled task.",
        &Options::daemon_loop);
    text(
        {"--env-file"}, "", "ENV_FILE",
        "Path to KEY=value env file. Default: <script_dir>/.vx-supervisor.env (silently skipped if missing).",
        &Options::env_file);
    flag(
        {"--doctor"}, "",
        "Diagnose + auto-repair common Zelvane issues (pair state / Firebase / Chromium binary / supervisor unit / "
        "port 8000 / Linux DISPLAY propagation). First thing to run when something feels wrong. Non-destructive "
        "\u2014 never unpairs or deletes user data.",
        &Options::doctor);
    flag({"--update", "--upgrade"}, "",
         "Update Zelvane to the latest published version (via " + inst + "). Alias: --upgrade.",
         &Options::update);
    flag({"--uninstall"}, "",
         "Uninstall the Zelvane backend (via " + inst +
             "). Keeps your logins + pairing; run --unpair first for a "
             "full disconnect.",
         &Options::uninstall);
    flag({"--version"}, "",
         "Print the installed Zelvane version (+ any available update) and exit.",
         &Options::show_version);
    return t;
  }();
  return table;
}

std::string display_name(const Spec& s) {
  return s.short_name.empty() ? s.long_names.front() : s.long_names.front() + "/" + s.short_name;
}

// A word that stands for an option rather than a value: a dash, not a negative number.
bool looks_like_option(const std::string& w) {
  static const core::Regex negative(R"(\A-(?:\d+|\d*\.\d+)\z)");
  return w.size() > 1 && w[0] == '-' && !negative.full_match(w);
}

// Integer text the way the program reads integers: blanks around, a sign, digits with
// single underscores between them.
std::optional<long long> parse_int(const std::string& text) {
  static const core::Regex re(R"(\A[+-]?[0-9](?:_?[0-9])*\z)");
  std::string s = core::strip(text);
  if (!re.full_match(s)) return std::nullopt;
  std::string digits;
  for (char c : s)
    if (c != '_') digits += c;
  try {
    size_t used = 0;
    long long v = std::stoll(digits, &used);
    if (used != digits.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

struct Failure {
  std::string message;
};

// Applies one value to its option.
void apply(const Spec& s, Options& o, const std::string& value) {
  if (s.kind == Kind::Int) {
    auto n = parse_int(value);
    if (!n) throw Failure{"argument " + display_name(s) + ": invalid int value: '" + value + "'"};
    s.set(o, value, *n);
  } else {
    s.set(o, value, 0);
  }
}

const Spec* find_long(const std::string& name) {
  for (const auto& s : specs())
    for (const auto& n : s.long_names)
      if (n == name) return &s;
  std::vector<const Spec*> hits;
  std::vector<std::string> hit_names;
  for (const auto& s : specs()) {
    for (const auto& n : s.long_names) {
      if (n.compare(0, name.size(), name) == 0) {
        hit_names.push_back(n);
        if (hits.empty() || hits.back() != &s) hits.push_back(&s);
      }
    }
  }
  if (hits.size() == 1) return hits.front();
  if (hits.size() > 1) {
    std::string msg = "ambiguous option: " + name + " could match ";
    for (size_t i = 0; i < hit_names.size(); ++i) msg += (i ? ", " : "") + hit_names[i];
    throw Failure{msg};
  }
  return nullptr;
}

const Spec* find_short(char c) {
  for (const auto& s : specs())
    if (s.short_name.size() == 2 && s.short_name[1] == c) return &s;
  return nullptr;
}

}  // namespace

std::variant<Options, UsageError> parse_options(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> positionals, extras;
  try {
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (options_ended || !looks_like_option(a)) {
        positionals.push_back(a);
        continue;
      }
      if (a == "--") {
        options_ended = true;
        continue;
      }
      auto take_next = [&](const Spec& s) -> std::string {
        if (i + 1 < args.size() && !looks_like_option(args[i + 1])) return args[++i];
        throw Failure{"argument " + display_name(s) + ": expected one argument"};
      };
      if (a.compare(0, 2, "--") == 0) {
        size_t eq = a.find('=');
        std::string name = a.substr(0, eq);
        const Spec* s = find_long(name);
        if (!s) {
          extras.push_back(a);
          continue;
        }
        if (s->kind == Kind::Flag) {
          if (eq != std::string::npos)
            throw Failure{"argument " + display_name(*s) + ": ignored explicit argument '" +
                          a.substr(eq + 1) + "'"};
          s->set(o, "", 0);
        } else {
          apply(*s, o, eq != std::string::npos ? a.substr(eq + 1) : take_next(*s));
        }
        continue;
      }
      // Short options: "-v", "-vh", "-bFILE", "-b=FILE", "-b FILE".
      size_t k = 1;
      while (k < a.size()) {
        const Spec* s = find_short(a[k]);
        if (!s) {
          if (k == 1) {
            extras.push_back(a);
          } else {
            throw Failure{"argument " + display_name(*find_short(a[k - 1])) +
                          ": ignored explicit argument '" + a.substr(k) + "'"};
          }
          break;
        }
        if (s->kind == Kind::Flag) {
          s->set(o, "", 0);
          ++k;
          continue;
        }
        std::string rest = a.substr(k + 1);
        if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
        apply(*s, o, !rest.empty() || k + 1 < a.size() ? rest : take_next(*s));
        break;
      }
    }
    if (!positionals.empty()) o.topic = positionals.front();
    for (size_t i = 1; i < positionals.size(); ++i) extras.push_back(positionals[i]);
    if (!extras.empty()) {
      std::string msg = "unrecognized arguments:";
      for (const auto& e : extras) msg += " " + e;
      throw Failure{msg};
    }
    // Values that parse but that no command could use: refused here, before anything starts.
    if (o.port && (*o.port < 1 || *o.port > 65535))
      throw Failure{"argument --port: " + std::to_string(*o.port) +
                    " is not a port number (choose one from 1 to 65535)"};
    // Worker N serves on port 8000 + N - 1 (unless --port says otherwise), and the daemon and
    // the sibling workers look for it there: a slot whose port is no port number is refused.
    if (o.worker_id > kMaxWorkerId) {
      const std::string slots = "choose a worker slot from 1 to " + std::to_string(kMaxWorkerId);
      if (o.worker_id <= kMaxWorkerId + 65535)
        throw Failure{"argument --worker-id: worker " + std::to_string(o.worker_id) + " would serve on port " +
                      std::to_string(8000 + o.worker_id - 1) + ", which is not a port number (" + slots + ")"};
      throw Failure{"argument --worker-id: " + std::to_string(o.worker_id) + " is not a worker slot (" + slots +
                    ")"};
    }
    if (o.api_key && core::strip(*o.api_key).empty())
      throw Failure{"argument --api-key/-k: the key is blank (give the key itself, or leave the "
                    "option out to use ANTHROPIC_API_KEY)"};
  } catch (const Failure& f) {
    return UsageError{f.message};
  }
  return o;
}

std::string usage_text(std::string_view prog) {
  std::vector<std::string> parts;
  for (const auto& s : specs()) {
    std::string name = s.short_name.empty() ? s.long_names.front() : s.short_name;
    parts.push_back("[" + name + (s.metavar.empty() ? "" : " " + s.metavar) + "]");
  }
  parts.push_back("[topic]");
  std::string head = "usage: " + std::string(prog) + " ";
  const size_t width = 78;
  std::string out = head;
  size_t col = head.size();
  std::string indent(head.size(), ' ');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && col + 1 + parts[i].size() > width) {
      out += "\n" + indent;
      col = indent.size();
    } else if (i > 0) {
      out += " ";
      ++col;
    }
    out += parts[i];
    col += parts[i].size();
  }
  return out + "\n";
}

std::string usage_error_text(std::string_view prog, std::string_view message) {
  return usage_text(prog) + std::string(prog) + ": error: " + std::string(message) + "\n";
}

}  // namespace zv::cli
