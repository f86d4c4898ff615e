/*
 * Prepares a detached shell process that outlives the program, runs a package command once the
 * program has ended, and may then start it again. One function builds the waiter's arguments, one
 * its environment, and one an optional systemd-run prefix to put in front of them; launching is
 * left to the caller. The waiter reports back through files named in VX_LIFECYCLE_ variables, so
 * these must reach it by whichever route it is started. It writes the outcome before the follow-up
 * runs, because the restarted backend reads it.
 */
#include "core/lifecycle.hpp"

#include <unistd.h>

#include <cstdlib>

#include "core/paths.hpp"
#include "core/proc.hpp"

namespace zv::core {

// POSIX sh; run as: sh -c <this text> <name> <launcher pid> <command...> [--then-- <follow-up...>]
const std::string_view _LIFECYCLE_WAITER =
    R"WAITER(# Lifecycle waiter: waits for the launcher to end, runs the package command, records the
# outcome, and only after a success runs the follow-up. Needs nothing of the installation.
q() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

# Reads bytes on stdin; prints them as a JSON string (UTF-8 decoded with replacement, every
# non-ASCII character escaped). With tail=1: stripped and cut to its last 1200 characters.
json_text() {
  LC_ALL=C awk -v tail="$1" '
    BEGIN { for (i = 1; i < 256; i++) ord[sprintf("%c", i)] = i }
    { buf = (NR > 1 ? buf "\n" : "") $0 }
    function sp(c) {
      return (c >= 9 && c <= 13) || (c >= 28 && c <= 32) || c == 133 || c == 160 || c == 5760 ||
             (c >= 8192 && c <= 8202) || c == 8232 || c == 8233 || c == 8239 || c == 8287 || c == 12288
    }
    function hex4(v) { return sprintf("\\u%04x", v) }
    END {
      s = buf; L = length(s); i = 1; n = 0
      while (i <= L) {
        b = ord[substr(s, i, 1)]
        if (b < 128) { cp[++n] = b; i++; continue }
        need = 0
        if (b >= 194 && b <= 223) { need = 1; lo = 128; hi = 191; v = b - 192 }
        else if (b == 224) { need = 2; lo = 160; hi = 191; v = 0 }
        else if ((b >= 225 && b <= 236) || b == 238 || b == 239) { need = 2; lo = 128; hi = 191; v = b - 224 }
        else if (b == 237) { need = 2; lo = 128; hi = 159; v = 13 }
        else if (b == 240) { need = 3; lo = 144; hi = 191; v = 0 }
        else if (b >= 241 && b <= 243) { need = 3; lo = 128; hi = 191; v = b - 240 }
        else if (b == 244) { need = 3; lo = 128; hi = 143; v = 4 }
        if (need == 0) { cp[++n] = 65533; i++; continue }
        j = i + 1; ok = 1
        for (k = 1; k <= need; k++) {
          if (j > L) { ok = 0; break }
          c = ord[substr(s, j, 1)]
          if (k == 1) { if (c < lo || c > hi) { ok = 0; break } }
          else if (c < 128 || c > 191) { ok = 0; break }
          v = v * 64 + (c - 128); j++
        }
        cp[++n] = ok ? v : 65533
        i = j
      }
      first = 1; last = n
      if (tail == 1) {
        while (first <= last && sp(cp[first])) first++
        while (last >= first && sp(cp[last])) last--
        if (last - first + 1 > 1200) first = last - 1199
      }
      out = "\""
      for (k = first; k <= last; k++) {
        c = cp[k]
        if (c == 34) out = out "\\\""
        else if (c == 92) out = out "\\\\"
        else if (c == 10) out = out "\\n"
        else if (c == 13) out = out "\\r"
        else if (c == 9) out = out "\\t"
        else if (c == 8) out = out "\\b"
        else if (c == 12) out = out "\\f"
        else if (c < 32) out = out hex4(c)
        else if (c < 128) out = out sprintf("%c", c)
        else if (c < 65536) out = out hex4(c)
        else { c -= 65536; out = out hex4(55296 + int(c / 1024)) hex4(56320 + c % 1024) }
      }
      printf "%s\"", out
    }'
}

now_ms() {
  t=$(date +%s%N 2>/dev/null)
  case "$t" in
    ''|*[!0-9]*) t=$(( $(date +%s) * 1000 )) ;;
    *) t=${t%??????} ;;
  esac
  printf '%s' "$t"
}

alive() {
  kill -0 "$1" 2>/dev/null && return 0
  # A refusal for lack of permission still means the process is there.
  ps -p "$1" >/dev/null 2>&1
}

# 0. Our output, and the lifecycle command's, go to the log whose tail the outcome carries,
#    whoever started us: a transient unit of systemd-run writes to the journal otherwise.
if [ -n "${VX_LIFECYCLE_LOG-}" ] && ( : >>"$VX_LIFECYCLE_LOG" ) 2>/dev/null; then
  exec >>"$VX_LIFECYCLE_LOG" 2>&1
fi

# 1. The launcher pid.
launcher=${1-}
case "$launcher" in
  ''|*[!0-9]*) echo "lifecycle waiter: the first argument must be the launcher's process id, got '$launcher'" >&2; exit 2 ;;
esac
shift

# 2. Claim the launch record.
intent=${VX_LIFECYCLE_INTENT-}
if [ -n "$intent" ] && [ -f "$intent" ]; then
  claimed=$(LC_ALL=C awk -v pid="$$" '
    { buf = (NR > 1 ? buf "\n" : "") $0 }
    END {
      s = buf; sub(/^[ \t\r\n]+/, "", s); sub(/[ \t\r\n]+$/, "", s)
      if (substr(s, 1, 1) != "{" || substr(s, length(s), 1) != "}") exit 1
      if (match(s, /[{,][ \t]*"waiter_pid"[ \t]*:[ \t]*(null|-?[0-9]+)/)) {
        seg = substr(s, RSTART, RLENGTH)
        s = substr(s, 1, RSTART - 1) substr(seg, 1, index(seg, ":")) " " pid substr(s, RSTART + RLENGTH)
      } else if (s ~ /^\{[ \t\r\n]*\}$/) {
        s = "{\"waiter_pid\": " pid "}"
      } else {
        s = substr(s, 1, length(s) - 1) ", \"waiter_pid\": " pid "}"
      }
      printf "%s", s
    }' "$intent" 2>/dev/null) &&
    # By a sibling and a rename, so a reader never sees the record half written.
    { printf '%s' "$claimed" > "$intent.claim-$$.tmp" && mv -f "$intent.claim-$$.tmp" "$intent"; } 2>/dev/null ||
    rm -f "$intent.claim-$$.tmp" 2>/dev/null
fi

# 3. The lifecycle command, then the follow-up after the first "--then--".
cmd=''
follow=''
seen=0
for a in "$@"; do
  if [ "$seen" -eq 0 ] && [ "$a" = "--then--" ]; then seen=1; continue; fi
  if [ "$seen" -eq 0 ]; then cmd="$cmd $(q "$a")"; else follow="$follow $(q "$a")"; fi
done

# 4. Wait for the launcher to end (at most 120 checks, 0.5 s apart).
i=0
while [ "$i" -lt 120 ]; do
  alive "$launcher" || break
  sleep 0.5
  i=$((i + 1))
done

# 5. Let the system release the installation's files.
sleep 2

# 6. The lifecycle command.
eval "set -- $cmd"
if [ "$#" -eq 0 ]; then echo "lifecycle waiter: no lifecycle command given" >&2; exit 2; fi
if ! command -v "$1" >/dev/null 2>&1; then echo "lifecycle waiter: command not found: $1" >&2; exit 127; fi
"$@"
rc=$?
# The shell reports a child ended by signal N as 128 + N.
if [ "$rc" -gt 128 ] && [ "$rc" -le 192 ]; then rc=$((128 - rc)); fi

restarting=false
if [ -n "$follow" ] && [ "$rc" -eq 0 ]; then restarting=true; fi

# 7. Record the outcome before the follow-up restarts the backend that reads it.
result=${VX_LIFECYCLE_RESULT-}
if [ -n "$result" ]; then
  (
    log=${VX_LIFECYCLE_LOG-}
    if [ "$rc" -ne 0 ] && [ -n "$log" ] && [ -r "$log" ]; then
      tail_json=$(tail -c 4096 "$log" 2>/dev/null | json_text 1) || tail_json='""'
    else
      tail_json='""'
    fi
    [ -n "$tail_json" ] || tail_json='""'
    action=${VX_LIFECYCLE_ACTION-}
    [ -n "$action" ] || action=upgrade
    body="{\"action\": $(printf '%s' "$action" | json_text 0), \"rc\": $rc, \"at\": $(now_ms),"
    body="$body \"current\": $(printf '%s' "${VX_LIFECYCLE_FROM-}" | json_text 0),"
    body="$body \"latest\": $(printf '%s' "${VX_LIFECYCLE_TO-}" | json_text 0),"
    body="$body \"restarting\": $restarting, \"log_tail\": $tail_json}"
    case "$result" in
      */*) dir=${result%/*}; [ -n "$dir" ] || dir=/ ;;
      *) dir=. ;;
    esac
    n=0
    while :; do
      tmp="$dir/.update-result-$$-$n.tmp"
      if (set -C; : > "$tmp") 2>/dev/null; then break; fi
      n=$((n + 1))
      [ "$n" -lt 100 ] || exit 1
    done
    printf '%s' "$body" > "$tmp" && mv -f "$tmp" "$result"
  ) 2>/dev/null
fi

# 8. The follow-up, only after a success. A restart that did not bring the backend back is
#    said in the log and, while no backend has taken the outcome yet, recorded in it as
#    restart_rc: nobody else sees that start fail.
if [ "$restarting" = true ]; then
  eval "set -- $follow"
  "$@"
  frc=$?
  if [ "$frc" -ne 0 ]; then
    echo "lifecycle waiter: the restart after the ${VX_LIFECYCLE_ACTION:-upgrade} failed (exit $frc); run \`zelvane --resurrect\` to start the backend again"
    if [ -n "$result" ] && [ -f "$result" ]; then
      (
        body=$(cat "$result" 2>/dev/null) || exit 1
        case "$body" in *'}') ;; *) exit 1 ;; esac
        tmp="${result%/*}/.update-result-$$-restart.tmp"
        printf '%s, "restart_rc": %s}' "${body%\}}" "$frc" > "$tmp" && mv -f "$tmp" "$result"
      ) 2>/dev/null
    fi
  fi
fi

# 9.
exit 0
)WAITER";

// With `sh -c`, the word after the script text becomes $0 and the rest start at $1, so `args` must
// begin with the launcher's process id in plain digits; anything else makes the waiter exit with
// 2. For example, {"4242", "pkg", "upgrade", "--then--", "app", "start"} waits for process 4242,
// runs "pkg upgrade" and, if that returns 0, "app start". Each argument is quoted again by the
// script, so spaces and quotes in it survive.
std::vector<std::string> _lifecycle_waiter_argv(const std::vector<std::string>& args) {
  // The waiter checks for the launcher at most 120 times, 0.5 s apart, then sleeps 2 s and goes on
  // even if the launcher is still there, after about 62 s. A missing or unknown command ends it
  // with 2 or 127 before an outcome is written. Past that point it exits with 0 whatever the
  // command did, so success must be read from `rc` in the result file. There a command ended by
  // signal 15 shows as -15: the shell reports 143, and 128 - 143 is -15.
  std::vector<std::string> argv = {std::string(_LIFECYCLE_INTERPRETER), "-c",
                                   std::string(_LIFECYCLE_WAITER), "zelvane-lifecycle-waiter"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Starts from this process's own environment, rebuilds PATH, then lays `values` over it. A name
// without a value leaves the inherited variable as it is and does not remove it, while an empty
// string does set it to empty. No other thread may change the environment while `environ` is being
// walked.
std::map<std::string, std::string> _lifecycle_env(
    const std::map<std::string, std::optional<std::string>>& values) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". emplace keeps the first entry
    // if a name occurs twice.
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  std::string home;
  try {
    home = _home_dir().string();
  } catch (...) {
    home = "~";
  }
  // These folders go ahead of the inherited ones, so a program found here wins over one of the
  // same name further along PATH.
  std::vector<std::string> dirs = {"/opt/homebrew/bin", "/usr/local/bin", home + "/.local/bin",
                                   home + "/.cargo/bin"};
  std::string current = env.count("PATH") ? env["PATH"] : "";
  // Covers both a missing and an empty PATH, so the waiter still finds basic tools such as sed,
  // awk and date, which its script calls by bare name.
  if (current.empty()) current = "/bin:/usr/bin";
  size_t start = 0;
  // Walks the colon-separated entries. For "/bin:/usr/bin", 13 characters long, the first colon is
  // at 4 and gives "/bin"; the next search finds none, so `colon` becomes 13 and gives "/usr/bin";
  // `start` is then 14 and the loop ends.
  while (start <= current.size()) {
    size_t colon = current.find(':', start);
    if (colon == std::string::npos) colon = current.size();
    dirs.push_back(current.substr(start, colon - start));
    start = colon + 1;
  }
  std::string path;
  std::vector<std::string> seen;
  for (const auto& d : dirs) {
    // An empty entry means the current folder: the waiter and the installer would find their
    // programs wherever they happen to run.
    if (d.empty()) continue;
    // The first occurrence keeps its place, so the order of lookup does not change. Entries are
    // compared as text: "/bin" and "/bin/" both stay.
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == d;
    if (dup) continue;
    seen.push_back(d);
    if (!path.empty()) path += ':';
    path += d;
  }
  env["PATH"] = path;
  // Done after PATH is rebuilt, so a PATH given in `values` replaces the assembled one entirely.
  for (const auto& [name, value] : values) {
    if (value) env[name] = *value;
  }
  return env;
}

// By default, stopping a systemd service ends every process in its control group, and detaching
// from the parent does not leave that group. Running the waiter through systemd-run puts it in a
// transient unit of its own, so it survives when the service that launched it is stopped. An empty
// result means there is no such way out and the command has to be started directly.
std::vector<std::string> _cgroup_escape_prefix() {
  std::string run = which("systemd-run");
  if (run.empty()) return {};
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const char* dbus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The user manager is looked for through the environment alone: one of the two variables must be
  // set and not empty. Nothing is contacted here, so the launch itself can still fail.
  if (!((xdg != nullptr && *xdg != '\0') || (dbus != nullptr && *dbus != '\0'))) return {};
  // The closing "--" keeps options of the command that follows from being read as systemd-run's
  // own. It must stay the last element, as _lifecycle_escape_prefix removes it to add options.
  return {run, "--user", "--collect", "--quiet", "--"};
}

bool _systemd_user_manager_reachable() { return !_cgroup_escape_prefix().empty(); }

// A transient unit gets its environment from the user manager, not from the caller, so whatever
// the waiter needs has to be named on the command line. Only PATH and the variables in `names` are
// carried over. One that is left out is simply unset for the waiter: without VX_LIFECYCLE_RESULT
// no outcome is recorded, without VX_LIFECYCLE_INTENT the launch record is not claimed, and
// without VX_LIFECYCLE_ACTION the action is given as "upgrade".
std::vector<std::string> _lifecycle_escape_prefix(const std::map<std::string, std::string>& env,
                                                  const std::vector<std::string>& names) {
  std::vector<std::string> prefix = _cgroup_escape_prefix();
  if (prefix.empty()) return {};
  // Takes off the closing "--" so the --setenv options land before it; it is put back once they
  // are added. With PATH=/bin and VX_LIFECYCLE_LOG=/tmp/l the prefix ends in --setenv=PATH=/bin
  // --setenv=VX_LIFECYCLE_LOG=/tmp/l --.
  prefix.pop_back();
  auto add = [&](const std::string& name) {
    // Values come from the prepared `env`, not from this process, so the rebuilt PATH is the one
    // passed on. Missing and empty variables are skipped, which the script treats alike for its
    // own variables.
    auto it = env.find(name);
    if (it != env.end() && !it->second.empty())
      prefix.push_back("--setenv=" + name + "=" + it->second);
  };
  add("PATH");
  for (const auto& n : names) add(n);
  prefix.push_back("--");
  return prefix;
}

}  // namespace zv::core
