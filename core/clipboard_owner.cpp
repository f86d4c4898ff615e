// The desktop clipboard's owner on X11: the CLIPBOARD selection's owner window, and that
// window's client process as the X server names it (X Resource extension, QueryClientIds with
// the local client pid), followed through the owner's changes (XFIXES selection events). libxcb,
// libxcb-res and libxcb-xfixes are opened on first use (zv_lazy_library); a desktop where
// libxcb or libxcb-res is missing uses the time rules, one without libxcb-xfixes (or the XFIXES
// extension) reads the owner at each look only.
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/clipboard.hpp"
#include "core/console.hpp"
#include "core/fileio.hpp"
#include "core/text.hpp"

namespace zv::core {

std::atomic<bool> _clipboard_owner_look_off{false};

namespace {

struct XcbClose {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, XcbClose>;

template <class R>
std::unique_ptr<R, decltype(&std::free)> owned(R* r) {
  return {r, &std::free};
}

// The client pid the server gives for the client that holds the resource `xid`; 0 when it
// gives none (a client reached over TCP).
pid_t client_pid(xcb_connection_t* c, std::uint32_t xid) {
  xcb_res_client_id_spec_t spec{xid, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto reply = owned(xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
  if (!reply) return 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) || it.data->length < 4) continue;
    return static_cast<pid_t>(*xcb_res_client_id_value_value(it.data));
  }
  return 0;
}

// The connection the looks share, kept while its display stays the same, and the owner's
// changes its XFIXES selection events told (every SetSelectionOwner of CLIPBOARD, and the
// owner's window or client going away), from its first look on. Each change is numbered; a
// look names the change it saw (ClipboardOwner::change).
struct Change {
  std::uint64_t number = 0;
  std::uint32_t window = 0;
  pid_t pid = 0;
  std::uint32_t at = 0;      // the server's time of the change, in milliseconds
  bool after_gap = false;    // what owned the selection before it is not known
};

constexpr std::size_t kChangesKept = 256;

std::mutex desk_mu;  // the connection and its state; held during round trips
Connection desk;
std::string desk_display;
std::string desk_unusable;  // why the display gives no owner (its first look said)
xcb_atom_t desk_clipboard = XCB_NONE;
int desk_event = -1;  // the XFIXES selection event's code, -1 when the owner is not followed
std::string desk_unfollowed;  // why it is not followed (empty where it is)

std::mutex changes_mu;  // the changes only: owner_allows reads them on the loop
std::deque<Change> changes;
std::uint64_t next_change = 1;
// For each browser, the newest change once its last arming was done: a change of that browser
// before it is not the browser's copy.
std::map<pid_t, std::uint64_t> armings;

void note_change(std::uint32_t window, pid_t pid, std::uint32_t at, bool after_gap) {
  std::lock_guard lk(changes_mu);
  changes.push_back({next_change++, window, pid, at, after_gap});
  while (changes.size() > kChangesKept) changes.pop_front();
}

void forget_changes() {
  std::lock_guard lk(changes_mu);
  changes.clear();
}

// The number and window of the newest change; {0, 0} when none is known.
std::pair<std::uint64_t, std::uint32_t> newest_change() {
  std::lock_guard lk(changes_mu);
  if (changes.empty()) return {0, 0};
  return {changes.back().number, changes.back().window};
}

// Opens the shared connection to `display` and checks what the owner rule needs; the empty
// text when it holds, else why not. Following the owner's changes is tried on top: without
// the XFIXES extension or its library the rule holds without it.
std::string open_desk(const char* display) {
  desk.reset();
  desk_event = -1;
  desk_unfollowed = "the X server has no XFIXES extension";
  forget_changes();
  Connection c(xcb_connect(display, nullptr));
  if (!c || xcb_connection_has_error(c.get())) return std::string("the X display ") + display + " does not answer";
  static constexpr char kExt[] = "X-Resource";
  auto ext = owned(xcb_query_extension_reply(c.get(), xcb_query_extension(c.get(), sizeof kExt - 1, kExt), nullptr));
  if (!ext || !ext->present) return "the X server has no X-Resource extension";
  // The server's name for this very process: none over TCP, another where its pids are
  // another namespace's.
  const pid_t self = client_pid(c.get(), xcb_get_setup(c.get())->resource_id_base);
  if (self == 0) return std::string("the X server gives no process ids on ") + display + " (a display reached over TCP)";
  if (self != ::getpid()) return "the X server's process ids are another namespace's";
  static constexpr char kClipboard[] = "CLIPBOARD";
  auto atom = owned(xcb_intern_atom_reply(
      c.get(), xcb_intern_atom(c.get(), 0, sizeof kClipboard - 1, kClipboard), nullptr));
  if (!atom) return "the X server did not name the clipboard's owner";
  desk_clipboard = atom->atom;
  try {
    static constexpr char kFixes[] = "XFIXES";
    auto fixes = owned(xcb_query_extension_reply(c.get(), xcb_query_extension(c.get(), sizeof kFixes - 1, kFixes), nullptr));
    // The extension takes requests once the client has said its version.
    auto version = fixes && fixes->present ? owned(xcb_xfixes_query_version_reply(c.get(), xcb_xfixes_query_version(c.get(), 5, 0), nullptr))
                                           : owned<xcb_xfixes_query_version_reply_t>(nullptr);
    if (version && version->major_version >= 1) {
      const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
      auto error = owned(xcb_request_check(
          c.get(), xcb_xfixes_select_selection_input_checked(
                       c.get(), root, desk_clipboard,
                       XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                           XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                           XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE)));
      if (!error) {
        desk_event = fixes->first_event + XCB_XFIXES_SELECTION_NOTIFY;
        desk_unfollowed.clear();
      }
    }
  } catch (const std::exception& e) {
    // libxcb-xfixes did not load: the owner is read at each look only.
    log("[clipboard] The clipboard owner's changes are not followed: " + std::string(e.what()), "DEBUG");
    desk_unfollowed = "libxcb-xfixes0 is missing";
  }
  desk = std::move(c);
  return {};
}

// The selection events come so far, split at the request numbered `request`: those the server
// made before it did that request, and those after.
struct Drained {
  std::vector<xcb_xfixes_selection_notify_event_t> before, after;
};
Drained drain(std::uint32_t request) {
  Drained out;
  while (xcb_generic_event_t* raw = xcb_poll_for_event(desk.get())) {
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> ev(raw, &std::free);
    if (desk_event < 0 || (ev->response_type & 0x7f) != desk_event) continue;
    const auto* n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(ev.get());
    if (n->selection != desk_clipboard) continue;
    // An event carries the number of the last request the server had done when it made it.
    const bool before = static_cast<std::int16_t>(static_cast<std::uint16_t>(n->sequence - request)) < 0;
    (before ? out.before : out.after).push_back(*n);
  }
  return out;
}

void note_events(const std::vector<xcb_xfixes_selection_notify_event_t>& events) {
  for (const auto& n : events) {
    const pid_t pid = n.owner == XCB_NONE ? 0 : client_pid(desk.get(), n.owner);
    note_change(n.owner, pid, n.timestamp, newest_change().first == 0);
  }
}

// One look: the shared connection to the display (opened, with its checks, on the first look
// or when the display changed), the selection's owner, and the changes told since.
ClipboardOwner look() {
  ClipboardOwner out;
  if (_clipboard_owner_look_off.load()) {
    out.why = "the owner look is turned off";
    return out;
  }
  if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w) {
    out.why = "a Wayland session";
    return out;
  }
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    out.why = "no X display";
    return out;
  }
  std::lock_guard lk(desk_mu);
  try {
    if (desk_display != display || (desk && xcb_connection_has_error(desk.get())) || (!desk && desk_unusable.empty())) {
      desk_display = display;
      desk_unusable = open_desk(display);
    }
    if (!desk_unusable.empty()) {
      out.why = desk_unusable;
      // A display that did not answer may answer at the next look.
      if (!desk) desk_display.clear();
      return out;
    }
    const xcb_get_selection_owner_cookie_t cookie = xcb_get_selection_owner(desk.get(), desk_clipboard);
    auto sel = owned(xcb_get_selection_owner_reply(desk.get(), cookie, nullptr));
    if (!sel || xcb_connection_has_error(desk.get())) {
      out.why = "the X server did not name the clipboard's owner";
      desk.reset();
      desk_display.clear();
      return out;
    }
    out.known = true;
    out.window = sel->owner;
    out.pid = sel->owner == XCB_NONE ? 0 : client_pid(desk.get(), sel->owner);
    out.unfollowed = desk_unfollowed;
    if (desk_event < 0) return out;
    const Drained events = drain(cookie.sequence);
    note_events(events.before);
    // The owner the server names now is the newest change told before it; when it is not (the
    // first look, or events lost), what owned the selection before it is not known.
    if (const auto [newest, window] = newest_change(); newest == 0 || window != out.window)
      note_change(out.window, out.pid, 0, true);
    out.change = newest_change().first;
    note_events(events.after);
    return out;
  } catch (const std::exception& e) {
    // The X libraries did not load.
    out.why = e.what();
    desk.reset();
    desk_unusable = out.why;
    return out;
  }
}

std::mutex said_mu;
std::string said;  // the rule last said ("owner" or the fallback's reason)

void say_rule(const ClipboardOwner& o) {
  const std::string rule = o.known ? std::string("owner") : o.why;
  {
    std::lock_guard lk(said_mu);
    if (said == rule || (!said.empty() && said != "owner" && !o.known)) return;
    said = rule;
  }
  if (o.known)
    log("[clipboard] A desktop text counts as a copy only while this worker's own browser owns the clipboard "
        "(the X server names its owner)");
  else
    log("[clipboard] The clipboard's owner cannot be known here (" + o.why +
            ") — a copy is told from another program's text by when it came");
}

}  // namespace

ClipboardOwner clipboard_owner() {
  ClipboardOwner o = look();
  say_rule(o);
  return o;
}

void follow_clipboard_owner() { (void)look(); }

ClipboardOwner clipboard_owner_look() { return look(); }

bool clipboard_owner_rule(std::string* why) {
  const ClipboardOwner o = clipboard_owner();
  if (why) *why = o.why;
  return o.known;
}

bool process_within(pid_t pid, pid_t root) {
  if (pid <= 0 || root <= 0) return false;
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == root) return true;
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    // The name (field 2) may hold spaces and parentheses: the state and the parent come after
    // its last ')'.
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) return false;
    const char* rest = stat->c_str() + close + 1;
    char state = 0;
    int parent = 0;
    if (std::sscanf(rest, " %c %d", &state, &parent) != 2) return false;
    pid = parent;
  }
  return pid == root;
}

bool owned_by(const ClipboardOwner& owner, pid_t own) {
  return owner.known && own > 0 && process_within(owner.pid, own);
}

OwnerAllows owner_allows(const ClipboardOwner& owner, pid_t own) {
  if (!owner.known || own <= 0) return OwnerAllows::yes;
  if (process_within(owner.pid, own)) return OwnerAllows::yes;
  // A manager that takes the selection over after a copy (keeping its text when the copying
  // program goes), or several of them one after another, own this browser's copy: the change
  // the look saw is one of a chain of changes, nothing unknown between them, back to this
  // browser's becoming the owner since its last arming, whatever the delays between them.
  // Whether the text is still the copy's, only the page that wrote it can tell.
  if (owner.change == 0 || owner.window == XCB_NONE) return OwnerAllows::no;
  std::lock_guard lk(changes_mu);
  const auto armed = armings.find(own);
  const std::uint64_t since = armed == armings.end() ? 0 : armed->second;
  for (std::size_t i = changes.size(); i-- > 0;) {
    if (changes[i].number != owner.change) continue;
    if (changes[i].window != owner.window) return OwnerAllows::no;
    for (std::size_t j = i; j > 0; --j) {
      // What owned the selection before this change is not known: the chain breaks.
      if (changes[j].after_gap) return OwnerAllows::no;
      const Change& before = changes[j - 1];
      if (before.number <= since) return OwnerAllows::no;
      if (before.window != XCB_NONE && process_within(before.pid, own)) return OwnerAllows::taken_over;
    }
    return OwnerAllows::no;
  }
  return OwnerAllows::no;
}

void note_owner_arming(pid_t own) {
  if (own <= 0) return;
  (void)look();
  std::lock_guard lk(changes_mu);
  armings[own] = changes.empty() ? 0 : changes.back().number;
}

}  // namespace zv::core
