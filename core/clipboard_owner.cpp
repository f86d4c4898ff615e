// The desktop clipboard's owner on X11: the CLIPBOARD selection's owner window, and that
// window's client process as the X server names it (X Resource extension, QueryClientIds with
// the local client pid). libxcb and libxcb-res are opened on first use (zv_lazy_library); a
// desktop where either is missing uses the time rules.
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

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

// One look: a connection to the display, the extension's presence, this process as the server
// names it, and the selection's owner.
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
  try {
    Connection c(xcb_connect(display, nullptr));
    if (!c || xcb_connection_has_error(c.get())) {
      out.why = std::string("the X display ") + display + " does not answer";
      return out;
    }
    static constexpr char kExt[] = "X-Resource";
    auto ext = owned(xcb_query_extension_reply(c.get(), xcb_query_extension(c.get(), sizeof kExt - 1, kExt), nullptr));
    if (!ext || !ext->present) {
      out.why = "the X server has no X-Resource extension";
      return out;
    }
    // The server's name for this very process: none over TCP, another where its pids are
    // another namespace's.
    const pid_t self = client_pid(c.get(), xcb_get_setup(c.get())->resource_id_base);
    if (self == 0) {
      out.why = std::string("the X server gives no process ids on ") + display + " (a display reached over TCP)";
      return out;
    }
    if (self != ::getpid()) {
      out.why = "the X server's process ids are another namespace's";
      return out;
    }
    static constexpr char kClipboard[] = "CLIPBOARD";
    auto atom = owned(xcb_intern_atom_reply(
        c.get(), xcb_intern_atom(c.get(), 0, sizeof kClipboard - 1, kClipboard), nullptr));
    auto sel = atom ? owned(xcb_get_selection_owner_reply(c.get(), xcb_get_selection_owner(c.get(), atom->atom), nullptr))
                    : owned<xcb_get_selection_owner_reply_t>(nullptr);
    if (!sel || xcb_connection_has_error(c.get())) {
      out.why = "the X server did not name the clipboard's owner";
      return out;
    }
    out.known = true;
    out.window = sel->owner;
    out.pid = sel->owner == XCB_NONE ? 0 : client_pid(c.get(), sel->owner);
    return out;
  } catch (const std::exception& e) {
    // The X libraries did not load.
    out.why = e.what();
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

bool owner_allows(const ClipboardOwner& owner, pid_t own) {
  if (!owner.known || own <= 0) return true;
  return process_within(owner.pid, own);
}

}  // namespace zv::core
