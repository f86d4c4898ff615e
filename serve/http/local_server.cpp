#include "serve/http/local_server.hpp"

#include <httplib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <strings.h>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace zv::serve::http {

std::optional<std::string> header_of(const HttpAsk& ask, const std::string& name) {
  for (const auto& [k, v] : ask.headers)
    if (k.size() == name.size() && ::strncasecmp(k.c_str(), name.c_str(), k.size()) == 0) return v;
  return std::nullopt;
}

namespace {

const char* reason_of(int status) {
  switch (status) {
    case 400: return "bad request";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 408: return "request timeout";
    case 411: return "length required";
    case 413: return "request body too large";
    case 414: return "request target too long";
    case 415: return "unsupported media type";
    case 416: return "range not satisfiable";
    case 417: return "expectation failed";
    case 431: return "request headers too large";
    case 500: return "internal server error";
    case 501: return "not implemented";
    case 503: return "service unavailable";
    default: return "request failed";
  }
}

// The status line's phrase of an answer the front writes itself.
const char* status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return reason_of(status);
  }
}

HttpAsk ask_of(const httplib::Request& req, bool with_body) {
  HttpAsk ask;
  ask.method = req.method;
  ask.target = req.target;
  for (const auto& [k, v] : req.headers) ask.headers.emplace_back(k, v);
  if (with_body) ask.body = req.body;
  return ask;
}

using SteadyClock = std::chrono::steady_clock;

// How long a connection may take to send its whole request (line, headers and body) before it is
// closed; it holds no thread meanwhile.
constexpr auto kRequestWait = std::chrono::seconds(10);
// The send bound of a thread that answers a request: while the answer waits for its client, the
// client takes at least `kSendProgress` bytes of it in every stretch of this length, or the
// connection is cut (a client that stops reading holds no thread past it). The thread never
// waits for request bytes, which are all in before it takes the request.
constexpr auto kSendBound = std::chrono::seconds(10);
// How often a waiting answer looks again at what its client has read.
constexpr auto kLookEvery = std::chrono::seconds(1);
// How long a complete request waits for an answering thread before it is told the worker is busy.
constexpr auto kThreadWait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFrontThreadWait);
// The most of a file an answer reads at once.
constexpr std::size_t kFileChunk = 64 * 1024;
// The most of one file answer its thread sends before it turns to the others.
constexpr std::size_t kPumpShare = 1u << 20;
// File answers whose bodies are being sent, at most.
constexpr std::size_t kMaxStreams = 256;
// Bytes of request head the front reads per connection; a longer head is refused.
constexpr std::size_t kMaxHead = 64 * 1024;
// Connections the front holds at most, and complete requests that wait for a thread at most;
// both stay below the process's open-file limit (see `caps`).
constexpr std::size_t kMaxWaiting = 1024;
constexpr std::size_t kMaxReady = 256;
// Request bytes the front holds at most: those of the held connections and of the complete
// requests that wait for a thread or are being answered, together. A request that would take
// more is refused (503) and its bytes let go.
constexpr std::size_t kMaxBuffered = kFrontMaxBuffered;
// Descriptors left to the rest of the process (store and browser sockets, files, pipes).
constexpr std::size_t kReservedFds = kFrontReservedFds;
// The answering threads of the express lane, and the requests that wait for them at most.
constexpr std::size_t kExpressThreads = 2;
constexpr std::size_t kExpressReady = 64;
// Connections the kernel queues for the accepting thread.
constexpr int kListenBacklog = 512;
// How long accepting pauses once the process has no descriptor left.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

struct Caps {
  std::size_t waiting, ready, streams;
};

// The caps under the current open-file limit: the held connections, the waiting requests of both
// lanes, the answering threads of both (those of the main lane with the connection and the file
// each may answer) and the file answers being sent (each with its connection and its file)
// together leave `kReservedFds` descriptors to the rest of the process.
Caps caps(std::size_t threads) {
  rlimit lim{};
  std::size_t fds = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) fds = static_cast<std::size_t>(lim.rlim_cur);
  const std::size_t lanes = 2 * threads + kExpressThreads + kExpressReady;
  const std::size_t room = fds > kReservedFds + lanes + 32 ? fds - kReservedFds - lanes : 32;
  const std::size_t streams = std::clamp<std::size_t>(room / 8, 4, kMaxStreams);
  const std::size_t rest = room > 2 * streams + 24 ? room - 2 * streams : 24;
  const std::size_t ready = std::clamp<std::size_t>(rest / 4, 8, kMaxReady);
  const std::size_t waiting = std::clamp<std::size_t>(rest - ready, 16, kMaxWaiting);
  return {waiting, ready, streams};
}

// What the client's end of this loopback connection holds that its reader has not read yet, as
// the kernel tells of that socket; none when it cannot be asked.
std::optional<std::size_t> peer_unread(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET)
    return std::nullopt;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET)
    return std::nullopt;
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  // The client's socket: its own address is this one's peer.
  ask.req.id.idiag_sport = peer.sin_port;
  ask.req.id.idiag_dport = self.sin_port;
  ask.req.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.req.id.idiag_dst[0] = self.sin_addr.s_addr;
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::size_t> unread;
  if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    // The kernel answers within the call: its reply is there already.
    alignas(nlmsghdr) char buf[4096];
    const ssize_t n = ::recv(nl, buf, sizeof buf, MSG_DONTWAIT);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)) && h->nlmsg_len <= static_cast<std::size_t>(n))
      unread = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_rqueue;
  }
  ::close(nl);
  return unread;
}

// What the client's reader has read of the `handed` bytes given to the kernel for it: what its
// end acknowledged, less what that end holds unread. (Without its end to ask, what it
// acknowledged, which for a slow reader moves only when its window opens again.)
std::size_t client_taken(int fd, std::size_t handed) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  const std::size_t acked = handed - std::min(handed, static_cast<std::size_t>(queued));
  const std::size_t unread = peer_unread(fd).value_or(0);
  return acked - std::min(acked, unread);
}

// The send bound of one answer: while the answer waits for its client, the client reads at least
// `kSendProgress` bytes of it in every stretch of `kSendBound` since the answer's first write or
// since it last read that much, or the connection is cut. What it read is what its reader took:
// bytes the kernel holds for it on either end are not taken, however its buffers grow, and a
// reader that keeps reading shows it however rarely its window opens again.
class SendBound {
 public:
  void begin(SteadyClock::time_point now) {
    if (mark_at_ == SteadyClock::time_point{}) mark_at_ = now;
  }
  void handed(std::size_t n) { handed_ += n; }
  // Looks at what the client has read; false once a stretch ended with less than its share.
  bool keeps_reading(int fd, SteadyClock::time_point now) {
    const std::size_t taken = client_taken(fd, handed_);
    if (taken >= mark_ + kSendProgress) {
      mark_ = taken;
      mark_at_ = now;
    }
    return now < mark_at_ + kSendBound;
  }
  // When to look again.
  SteadyClock::time_point next_look(SteadyClock::time_point now) const {
    return std::min(now + kLookEvery, mark_at_ + kSendBound);
  }

 private:
  std::size_t handed_ = 0;
  std::size_t mark_ = 0;  // what the client had read when it last read its share
  SteadyClock::time_point mark_at_{};
};

// The parts a Range field asks for, as (first, last) with -1 for a number left out ("500-": to
// the end, "-500": the last 500 bytes); none when the server cannot use the field: a unit other
// than bytes, a part that is no byte range, a number past 63 bits, a last byte before its first,
// or no part at all. The unit's case does not matter, and the list may have spaces around its
// commas and empty elements.
std::optional<httplib::Ranges> byte_ranges(std::string_view value) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto number = [](std::string_view v) -> std::optional<ssize_t> {
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<ssize_t>::max());
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (n > (kMax - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
    return static_cast<ssize_t>(n);
  };
  value = trim(value);
  if (value.size() < 6 || value[5] != '=' || ::strncasecmp(value.data(), "bytes", 5) != 0) return std::nullopt;
  httplib::Ranges parts;
  std::string_view rest = value.substr(6);
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) {
      const size_t dash = item.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      const std::string_view first = item.substr(0, dash), last = item.substr(dash + 1);
      if (first.empty()) {
        const auto suffix = number(last);
        if (!suffix) return std::nullopt;
        parts.emplace_back(-1, *suffix);
      } else {
        const auto from = number(first);
        if (!from) return std::nullopt;
        ssize_t to = -1;
        if (!last.empty()) {
          const auto n = number(last);
          if (!n || *n < *from) return std::nullopt;
          to = *n;
        }
        parts.emplace_back(*from, to);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// `head` (a whole request) without its Range fields, which the library would otherwise answer on
// every route, and before the screen: what they ask goes to `parts`, for the file answers alone
// (none when there is no field, or the server cannot use it, or there are two).
std::string without_range(const std::string& head, std::optional<httplib::Ranges>& parts) {
  parts.reset();
  const size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return head;
  // The library reads a field per line that ends in CRLF, and skips a line that ends in LF alone.
  size_t at = head.find('\n') + 1;  // the request line stays
  std::string out = head.substr(0, at);
  int fields = 0;
  std::string value;
  while (at < end + 2) {
    const size_t eol = head.find('\n', at);
    const std::string_view line(head.data() + at, eol + 1 - at);
    if (line.size() >= 8 && line[line.size() - 2] == '\r' && ::strncasecmp(line.data(), "range:", 6) == 0) {
      ++fields;
      value.assign(line.substr(6, line.size() - 8));
    } else {
      out.append(line);
    }
    at = eol + 1;
  }
  out.append(head, end + 2, std::string::npos);
  if (fields == 1) parts = byte_ranges(value);
  return out;
}

// A piece of a file answer's body: text of its own (the heads and ends of a multipart answer's
// parts), or `length` bytes of the file from `from`.
struct Piece {
  std::string text;
  std::uint64_t from = 0, length = 0;
  std::uint64_t size() const { return text.empty() ? length : text.size(); }
};

class Streamer;

// A place among the file answers being sent, held from the moment an answer is made until its
// body is sent or given up.
class StreamSlot {
 public:
  explicit StreamSlot(Streamer& owner) : owner_(owner) {}
  ~StreamSlot();
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

 private:
  Streamer& owner_;
};

// The body of a file answer, read as the client takes it: each read takes at most one chunk of
// the file. The file's descriptor stays while the body does.
class FileBody {
 public:
  FileBody(std::shared_ptr<const AnswerFile> file, std::vector<Piece> pieces)
      : file_(std::move(file)), pieces_(std::move(pieces)) {}
  std::uint64_t size() const {
    std::uint64_t n = 0;
    for (const Piece& p : pieces_) n += p.size();
    return n;
  }
  void hold(std::unique_ptr<StreamSlot> slot) { slot_ = std::move(slot); }
  // Gives its place back now: the body may have other owners still (the answer that made it),
  // and a reader that sees its connection end may ask again at once.
  void let_go() { slot_.reset(); }
  // Up to `max` bytes of the body from `offset` into `out` (the body is read in order): how
  // many, or -1 when the file cannot give them (shorter than when it was opened, or unreadable).
  ssize_t read(std::uint64_t offset, char* out, std::size_t max) {
    if (offset < at_) at_ = piece_ = 0;
    while (piece_ < pieces_.size() && offset >= at_ + pieces_[piece_].size()) at_ += pieces_[piece_++].size();
    if (piece_ == pieces_.size()) return -1;
    const Piece& p = pieces_[piece_];
    const std::uint64_t within = offset - at_;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max, p.size() - within));
    if (!p.text.empty()) {
      std::memcpy(out, p.text.data() + within, want);
      return static_cast<ssize_t>(want);
    }
    ssize_t n;
    do {
      n = ::pread(file_->fd(), out, want, static_cast<off_t>(p.from + within));
    } while (n < 0 && errno == EINTR);
    return n > 0 ? n : -1;
  }

 private:
  std::shared_ptr<const AnswerFile> file_;
  std::vector<Piece> pieces_;
  std::unique_ptr<StreamSlot> slot_;
  std::size_t piece_ = 0;
  std::uint64_t at_ = 0;  // where `piece_` begins in the body
};

// The bodies of file answers, each sent on from where its answering thread left it (its head
// sent) by one thread of their own, as its client takes it and under its send bound. So no
// reader holds an answering thread, however slowly it reads: a player at its own pace, a
// download at a limited rate, many at once.
class Streamer {
 public:
  explicit Streamer(const std::atomic<bool>& ending) : ending_(ending) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      notify_r_ = fds[0];
      notify_w_ = fds[1];
    }
  }
  ~Streamer() {
    close_all();
    if (notify_r_ >= 0) ::close(notify_r_);
    if (notify_w_ >= 0) ::close(notify_w_);
  }
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // A place for one more body while fewer than `cap` are held; none when they are all taken.
  std::unique_ptr<StreamSlot> reserve(std::size_t cap) {
    std::lock_guard lock(mu_);
    if (held_ >= cap) return nullptr;
    ++held_;
    return std::make_unique<StreamSlot>(*this);
  }
  void release() {
    std::lock_guard lock(mu_);
    --held_;
  }
  // Takes `fd`, whose answer's head is sent, to send `body` from `at` under `bound`.
  void add(int fd, std::shared_ptr<FileBody> body, std::uint64_t at, const SendBound& bound) {
    auto s = std::make_unique<Stream>();
    s->fd = fd;
    s->body = std::move(body);
    s->at = at;
    s->bound = bound;
    s->look_at = bound.next_look(SteadyClock::now());
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(s));
    }
    if (notify_w_ >= 0) (void)!::write(notify_w_, "x", 1);
  }
  // Sends the bodies until `ending`; `wake_fd` turns readable when it is set.
  void run(int wake_fd) {
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<pollfd> fds;
    while (!ending_) {
      {
        std::vector<std::unique_ptr<Stream>> fresh;
        {
          std::lock_guard lock(mu_);
          fresh.swap(incoming_);
        }
        for (auto& s : fresh) streams.push_back(std::move(s));
      }
      auto now = SteadyClock::now();
      fds.clear();
      fds.push_back({wake_fd, POLLIN, 0});
      fds.push_back({notify_r_, POLLIN, 0});
      auto next = now + kLookEvery;
      for (const auto& s : streams) {
        fds.push_back({s->fd, POLLOUT, 0});
        next = std::min(next, s->look_at);
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait)));
      if (ending_) break;
      if (n > 0 && (fds[1].revents & POLLIN)) {
        char drain[64];
        while (::read(notify_r_, drain, sizeof drain) > 0) {
        }
      }
      now = SteadyClock::now();
      std::vector<std::unique_ptr<Stream>> still;
      for (size_t i = 0; i < streams.size(); ++i) {
        Stream& s = *streams[i];
        Step step = Step::waiting;
        if (n > 0 && (fds[i + 2].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) step = pump(s);
        if (step == Step::waiting && now >= s.look_at) {
          if (s.bound.keeps_reading(s.fd, now))
            s.look_at = s.bound.next_look(now);
          else
            step = Step::cut;
        }
        if (step == Step::waiting)
          still.push_back(std::move(streams[i]));
        else
          finish(s, step == Step::done);
      }
      streams = std::move(still);
    }
    for (auto& s : streams) finish(*s, false);
  }
  // Resets the connections of the bodies handed over after `run` returned (the server ends).
  void close_all() {
    std::vector<std::unique_ptr<Stream>> left;
    {
      std::lock_guard lock(mu_);
      left.swap(incoming_);
    }
    for (auto& s : left) finish(*s, false);
  }

 private:
  struct Stream {
    int fd = -1;
    std::shared_ptr<FileBody> body;
    std::uint64_t at = 0;  // where the body's next read begins
    std::vector<char> chunk;
    std::size_t from = 0, to = 0;  // what of `chunk` is read and not yet handed to the kernel
    SendBound bound;
    SteadyClock::time_point look_at{};
  };
  enum class Step { waiting, done, cut };

  // Hands the kernel what it takes of the body, up to a share.
  static Step pump(Stream& s) {
    std::size_t share = kPumpShare;
    for (;;) {
      if (s.from == s.to) {
        if (s.at >= s.body->size()) return Step::done;
        if (share == 0) return Step::waiting;
        if (s.chunk.empty()) s.chunk.resize(kFileChunk);
        const ssize_t got = s.body->read(s.at, s.chunk.data(), s.chunk.size());
        if (got <= 0) return Step::cut;  // the answer cannot be whole
        s.from = 0;
        s.to = static_cast<std::size_t>(got);
        s.at += static_cast<std::uint64_t>(got);
      }
      const ssize_t n = ::send(s.fd, s.chunk.data() + s.from, s.to - s.from, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        s.from += static_cast<std::size_t>(n);
        s.bound.handed(static_cast<std::size_t>(n));
        share -= std::min(share, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::waiting;
      return Step::cut;
    }
  }
  // A whole answer ends with the close; one that is not whole resets the connection, and what the
  // kernel still holds of it goes with it. Its place is free before the client can see either.
  static void finish(Stream& s, bool whole) {
    s.body->let_go();
    if (whole) {
      ::shutdown(s.fd, SHUT_WR);
    } else {
      const linger reset{1, 0};
      ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(s.fd);
    s.fd = -1;
  }

  const std::atomic<bool>& ending_;
  int notify_r_ = -1, notify_w_ = -1;
  std::mutex mu_;
  std::vector<std::unique_ptr<Stream>> incoming_;  // under `mu_`
  std::size_t held_ = 0;                           // under `mu_`
};

StreamSlot::~StreamSlot() { owner_.release(); }

// The request the front has read whole, then the socket for the answer. Past the request's bytes
// a read finds nothing: the thread never waits on the client. Its writes wait for the client
// under the send bound, and end at once when the server ends (`wake_fd` readable, `ending` set);
// a file's body is handed on to the streams' thread instead (`hand_on`).
class FrontStream : public httplib::Stream {
 public:
  FrontStream(int fd, std::string head, std::optional<httplib::Ranges> ranges, int wake_fd,
              const std::atomic<bool>& ending, Streamer& streamer, std::size_t stream_cap)
      : fd_(fd),
        wake_fd_(wake_fd),
        ending_(ending),
        head_(std::move(head)),
        ranges_(std::move(ranges)),
        streamer_(streamer),
        stream_cap_(stream_cap) {}
  // Writes wait for the client themselves: only a cut answer is not writable.
  bool is_writable() const override { return !cut_; }
  bool is_readable() const override { return at_ < head_.size(); }
  ssize_t read(char* ptr, size_t size) override {
    if (at_ >= head_.size()) return 0;
    const size_t n = std::min(size, head_.size() - at_);
    std::memcpy(ptr, head_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  // The whole of `ptr`, or -1 and the connection marked cut: while the bytes wait for the
  // client, it read less than its share in a stretch of the send bound, or the server ends.
  ssize_t write(const char* ptr, size_t size) override {
    if (cut_) return -1;
    bound_.begin(SteadyClock::now());
    size_t sent = 0;
    while (sent < size) {
      if (ending_) break;
      const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        bound_.handed(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const auto now = SteadyClock::now();
        if (bound_.keeps_reading(fd_, now)) {
          // Woken when there is room, or when it is time to look again at what the client read
          // (room opens only once it took a good share of its window).
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(bound_.next_look(now) - now).count();
          pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
          if (::poll(p, 2, static_cast<int>(std::max<long long>(0, left))) >= 0 || errno == EINTR) continue;
        }
      }
      break;
    }
    if (sent == size) return static_cast<ssize_t>(size);
    cut_ = true;
    return -1;
  }
  // What the request's Range asks, for a file answer; none when it has none the server can use.
  const std::optional<httplib::Ranges>& ranges() const { return ranges_; }
  // A place for a file answer's body among those being sent; none when all are taken.
  std::unique_ptr<StreamSlot> reserve_stream() { return streamer_.reserve(stream_cap_); }
  // The rest of the answer is `body` from `at`: the streams' thread sends it, once the library
  // has given the answer up here.
  void hand_on(std::shared_ptr<FileBody> body, std::uint64_t at) {
    rest_ = std::move(body);
    rest_at_ = at;
  }
  // After the answer: its body's rest goes to the streams' thread with the connection, under the
  // same send bound; false when there is none.
  bool pass_rest() {
    if (cut_ || !rest_) return false;
    streamer_.add(fd_, std::move(rest_), rest_at_, bound_);
    return true;
  }
  // Whether a write failed, ran out of time or was given up: the answer is not whole, so the
  // connection is reset.
  bool cut() const { return cut_; }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0 || addr.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in->sin_port);
  }

  int fd_;
  int wake_fd_;
  const std::atomic<bool>& ending_;
  std::string head_;
  size_t at_ = 0;
  std::optional<httplib::Ranges> ranges_;
  Streamer& streamer_;
  std::size_t stream_cap_;
  bool cut_ = false;
  SendBound bound_;
  std::shared_ptr<FileBody> rest_;
  std::uint64_t rest_at_ = 0;
};

// The stream the calling thread answers on, while it answers.
thread_local FrontStream* t_answering = nullptr;

// What a Range asks of a file of `size` (> 0) bytes, as absolute first and last bytes: none
// when no part of it is in the file (416), no parts when several overlap or together ask more
// than the whole file (the file is answered whole, as a server may instead of the parts).
std::optional<httplib::Ranges> file_ranges(const httplib::Ranges& asked, std::uint64_t size) {
  httplib::Ranges parts;
  std::uint64_t total = 0;
  for (const auto& [first, last] : asked) {
    std::uint64_t from = 0, to = size - 1;
    if (first < 0 && last < 0) {
      // "-": the whole file
    } else if (first < 0) {
      if (last == 0) continue;  // the last no bytes
      if (static_cast<std::uint64_t>(last) < size) from = size - static_cast<std::uint64_t>(last);
    } else {
      if (static_cast<std::uint64_t>(first) >= size) continue;
      from = static_cast<std::uint64_t>(first);
      if (last >= 0 && static_cast<std::uint64_t>(last) < size) to = static_cast<std::uint64_t>(last);
    }
    parts.emplace_back(static_cast<ssize_t>(from), static_cast<ssize_t>(to));
    total += to - from + 1;
  }
  if (parts.empty()) return std::nullopt;
  if (parts.size() > 1 && total > size) parts.clear();
  return parts;
}

// A multipart answer's boundary: no file's bytes hold it by chance.
std::string new_boundary() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out = "zv-parts-";
  for (int i = 0; i < 24; ++i) out += kDigits[random() % 36];
  return out;
}

// The owner's answer to a request no thread can take soon; the server's own 503 when it has none
// or it fails.
HttpAnswer busy_answer(const BusyFn& busy, const HttpAsk& ask) {
  if (busy) {
    try {
      return busy(ask);
    } catch (const std::exception&) {
    }
  }
  return HttpAnswer{503, "application/json", nlohmann::json{{"error", reason_of(503)}}.dump(), {}, nullptr};
}

// `a` as the library's answer to `req`. Only a file answer looks at the request's Range (the
// front took it out of the request, so the library answers none): one part is answered from the
// file's offsets with its Content-Range, several in one multipart answer, none in the file with
// 416 and the file's size. A file's body is sent on by the streams' thread as the client takes
// it; when they hold all they may, the request gets `busy`'s answer instead.
void put(const HttpAnswer& a, const httplib::Request& req, httplib::Response& res, const BusyFn& busy) {
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  if (!a.file) {
    res.set_content(a.body, a.content_type);
    return;
  }
  FrontStream* strm = t_answering;
  const std::uint64_t size = a.file->size();
  const std::optional<httplib::Ranges> none;
  const std::optional<httplib::Ranges>& asked = strm ? strm->ranges() : none;
  const auto parts = !asked || size == 0 ? std::optional<httplib::Ranges>(httplib::Ranges{}) : file_ranges(*asked, size);
  if (!parts) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;  // the body is the API's error
  }
  if (size == 0) {
    res.set_content(std::string(), a.content_type);
    return;
  }
  auto range_of = [size](const std::pair<ssize_t, ssize_t>& part) {
    return "bytes " + std::to_string(part.first) + "-" + std::to_string(part.second) + "/" + std::to_string(size);
  };
  std::vector<Piece> pieces;
  std::string type = a.content_type;
  if (parts->empty()) {
    pieces.push_back({{}, 0, size});
  } else if (parts->size() == 1) {
    res.status = 206;
    res.set_header("Content-Range", range_of(parts->front()));
    pieces.push_back({{}, static_cast<std::uint64_t>(parts->front().first),
                      static_cast<std::uint64_t>(parts->front().second - parts->front().first + 1)});
  } else {
    res.status = 206;
    const std::string boundary = new_boundary();
    std::string gap;  // what comes before each part's head
    for (const auto& part : *parts) {
      pieces.push_back({gap + "--" + boundary + "\r\nContent-Type: " + a.content_type + "\r\nContent-Range: " +
                            range_of(part) + "\r\n\r\n",
                        0, 0});
      pieces.push_back({{}, static_cast<std::uint64_t>(part.first), static_cast<std::uint64_t>(part.second - part.first + 1)});
      gap = "\r\n";
    }
    pieces.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
    type = "multipart/byteranges; boundary=" + boundary;
  }
  auto body = std::make_shared<FileBody>(a.file, std::move(pieces));
  if (req.method != "HEAD") {
    auto slot = strm ? strm->reserve_stream() : nullptr;
    if (!slot) {
      const HttpAnswer b = busy_answer(busy, ask_of(req, false));
      res.status = b.status;
      res.headers.clear();
      for (const auto& [k, v] : b.headers) res.set_header(k, v);
      res.set_content(b.body, b.content_type);
      return;
    }
    body->hold(std::move(slot));
  }
  // The library asks for the body once the head is sent: its rest is handed on, and the library
  // gives the answer up here without writing more.
  res.set_content_provider(static_cast<size_t>(body->size()), type,
                           [body](size_t offset, size_t, httplib::DataSink&) {
                             if (t_answering) t_answering->hand_on(body, offset);
                             return false;
                           });
}

// Where a chunked body that starts at `from` ends (past its last chunk and trailers); npos while
// it is not all in, and `bad` for one that is not chunked as it says or whose chunks together
// announce more than `max_data` bytes (more than the front would ever hold for one body).
constexpr size_t kBadChunks = std::string::npos - 1;
size_t chunked_end(const std::string& s, size_t from, size_t max_data) {
  size_t at = from;
  size_t data = 0;
  for (;;) {
    const size_t eol = s.find("\r\n", at);
    if (eol == std::string::npos) return std::string::npos;
    size_t size = 0;
    size_t i = at;
    for (; i < eol && std::isxdigit(static_cast<unsigned char>(s[i])); ++i) {
      size = size * 16 + static_cast<size_t>(std::isdigit(static_cast<unsigned char>(s[i]))
                                                 ? s[i] - '0'
                                                 : std::tolower(static_cast<unsigned char>(s[i])) - 'a' + 10);
      if (size > max_data) return kBadChunks;
    }
    if (i == at) return kBadChunks;
    data += size;
    if (data > max_data) return kBadChunks;
    if (size == 0) {
      // Trailer lines up to an empty one.
      size_t t = eol + 2;
      for (;;) {
        const size_t end = s.find("\r\n", t);
        if (end == std::string::npos) return std::string::npos;
        if (end == t) return end + 2;
        t = end + 2;
      }
    }
    // Every sum below stays far from the type's end: `size` is at most `max_data`.
    const size_t data_at = eol + 2;
    if (s.size() < data_at || s.size() - data_at < size + 2) return std::string::npos;
    if (s.compare(data_at + size, 2, "\r\n") != 0) return kBadChunks;
    at = data_at + size + 2;
  }
}

// What the front makes of the bytes a connection has sent so far.
enum class Intake { more, ready, refuse_head, refuse_body, refuse_request, refuse_busy };

// Whether `head` (the bytes so far) holds a whole request: its line, its headers and all of its
// body (by its Content-Length or its chunks), up to `max_body` bytes of body. A body announced
// larger goes to the library at once, which refuses it without reading it. A head that asks for
// 100-continue is answered by the front (`continue_due`).
Intake request_in(const std::string& head, size_t max_body, bool& continue_due) {
  const size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return head.size() >= kMaxHead ? Intake::refuse_head : Intake::more;
  if (end + 4 > kMaxHead) return Intake::refuse_head;
  std::string lower = head.substr(0, end + 2);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  continue_due = lower.find("\r\nexpect:") != std::string::npos;
  if (lower.find("\r\ntransfer-encoding:") != std::string::npos) {
    const size_t done = chunked_end(head, end + 4, max_body);
    if (done == kBadChunks) return Intake::refuse_request;
    if (done == std::string::npos) return head.size() - end - 4 > max_body + 64 * 1024 ? Intake::refuse_body : Intake::more;
    return Intake::ready;
  }
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return Intake::ready;
  size_t length = 0;
  try {
    length = std::stoul(lower.substr(at + 17, lower.find("\r\n", at + 2) - at - 17));
  } catch (const std::exception&) {
    return Intake::ready;  // the library refuses it
  }
  if (length > max_body) return Intake::ready;  // refused by the library, body unread
  return head.size() >= end + 4 + length ? Intake::ready : Intake::more;
}

// `head` without its Expect header line (the front has answered it).
std::string without_expect(const std::string& head) {
  const size_t end = head.find("\r\n\r\n");
  size_t at = 0;
  std::string out;
  while (at < end + 2) {
    const size_t eol = head.find("\r\n", at);
    if (!(eol - at >= 7 && ::strncasecmp(head.c_str() + at, "expect:", 7) == 0)) out.append(head, at, eol + 2 - at);
    at = eol + 2;
  }
  out.append(head, end + 2, std::string::npos);
  return out;
}

// The method and target of the request line at the start of `head`.
std::pair<std::string, std::string> request_line_of(const std::string& head) {
  const size_t eol = head.find("\r\n");
  const std::string line = head.substr(0, eol);
  const size_t sp = line.find(' ');
  if (sp == std::string::npos) return {};
  const size_t sp2 = line.find(' ', sp + 1);
  if (sp2 == std::string::npos) return {};
  return {line.substr(0, sp), line.substr(sp + 1, sp2 - sp - 1)};
}

// The request line and fields of a complete request's head, for an answer the front makes itself.
HttpAsk ask_of_head(const std::string& head) {
  HttpAsk ask;
  std::tie(ask.method, ask.target) = request_line_of(head);
  const size_t end = head.find("\r\n\r\n");
  for (size_t at = head.find("\r\n"); at < end;) {
    at += 2;
    const size_t eol = head.find("\r\n", at);
    const std::string_view line(head.data() + at, eol - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      size_t from = colon + 1, to = line.size();
      while (from < to && (line[from] == ' ' || line[from] == '\t')) ++from;
      while (to > from && (line[to - 1] == ' ' || line[to - 1] == '\t')) --to;
      ask.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(from, to - from)));
    }
    at = eol;
  }
  return ask;
}

// A short answer written by the front itself (the socket is not waited on) and the close; the
// answer to a HEAD without its body.
void send_and_close(int fd, const HttpAnswer& a, bool head_only = false) {
  std::string bytes = "HTTP/1.1 " + std::to_string(a.status) + " " + status_text(a.status) +
                      "\r\nContent-Type: " + a.content_type + "\r\nContent-Length: " + std::to_string(a.body.size()) +
                      "\r\n";
  for (const auto& [k, v] : a.headers) bytes += k + ": " + v + "\r\n";
  bytes += "Connection: close\r\n\r\n";
  if (!head_only) bytes += a.body;
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// The front's refusal of a request it cannot read or hold.
void answer_and_close(int fd, int status) {
  send_and_close(fd, HttpAnswer{status, "application/json", nlohmann::json{{"error", reason_of(status)}}.dump(), {}, nullptr});
}

// The library's request handling behind a front of our own. The accepting thread holds every
// connection, off the answering threads, until its whole request is in (or its time is up); one
// of the threads then answers it from memory and closes it (one request a connection). So idle,
// half-sent or trickling connections, however many, take no thread from a request that is
// complete; past the caps the oldest held connection is closed, and a request no thread can
// take soon (its lane's queue is full, or it waited `kThreadWait`) gets `busy`'s answer. The
// requests `express` picks have answering threads of their own, so they never wait behind the
// others; a file's body is sent by the streams' thread, so no reader holds an answering thread.
class FrontServer : public httplib::Server {
 public:
  FrontServer(ExpressFn express, BusyFn busy) : express_(std::move(express)), busy_(std::move(busy)), streamer_(ended_) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_r_ = fds[0];
      wake_w_ = fds[1];
    }
  }
  ~FrontServer() override {
    if (wake_r_ >= 0) ::close(wake_r_);
    if (wake_w_ >= 0) ::close(wake_w_);
  }
  const BusyFn& busy() const { return busy_; }

  // Serves the bound socket on the calling thread until `end`; false when nothing is bound or the
  // listening socket failed.
  bool serve() {
    const int listener = svr_sock_;
    if (listener < 0 || wake_r_ < 0) return false;
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    // The library listens with a backlog of 5: a burst of connections would have the kernel drop
    // the next ones' first packet (a second's delay each), the web app's health check among them.
    ::listen(listener, kListenBacklog);
    const unsigned cores = std::thread::hardware_concurrency();
    threads_ = std::max<size_t>(8, cores > 1 ? cores - 1 : 1);
    std::vector<std::thread> pool;
    for (size_t i = 0; i < threads_; ++i) pool.emplace_back([this] { answer_loop(main_); });
    for (size_t i = 0; i < kExpressThreads; ++i) pool.emplace_back([this] { answer_loop(express_lane_); });
    std::thread streams([this] { streamer_.run(wake_r_); });
    const bool ok = front_loop(listener);
    // However serving ended (asked to, or the listening socket failed), every wait on a client
    // ends with it, the streams' thread's too.
    end();
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    main_.cv.notify_all();
    express_lane_.cv.notify_all();
    for (auto& t : pool) t.join();
    streams.join();
    streamer_.close_all();
    for (Lane* lane : {&main_, &express_lane_}) {
      for (const Ready& r : lane->ready) ::close(r.fd);
      lane->ready.clear();
    }
    ready_bytes_ = 0;
    ::close(listener);
    svr_sock_ = -1;
    return ok;
  }
  void end() {
    ended_ = true;
    if (wake_w_ >= 0) (void)!::write(wake_w_, "x", 1);
  }

 private:
  struct Waiting {
    int fd;
    std::string head;
    SteadyClock::time_point deadline;
    bool continued = false;  // the front has sent its 100 Continue
    // What this connection added to the bytes held (the head it read, before any of it was let
    // go), and so what its leaving takes off.
    std::size_t counted = 0;
  };
  // A complete request that waits for a thread, since when.
  struct Ready {
    int fd;
    std::string head;
    SteadyClock::time_point since;
  };
  // Complete requests that wait for a thread of one lane (under `mu_`), oldest first.
  struct Lane {
    std::deque<Ready> ready;
    std::condition_variable cv;
  };

  // False when the listening socket failed.
  bool front_loop(int listener) {
    std::deque<Waiting> waiting;
    std::vector<pollfd> fds;
    std::size_t buffered = 0;
    SteadyClock::time_point accept_after{};
    bool failed = false;
    auto drop_oldest = [&] {
      buffered -= waiting.front().counted;
      ::close(waiting.front().fd);
      waiting.pop_front();
    };
    while (!ended_ && !failed) {
      const auto now = SteadyClock::now();
      const bool accepting = now >= accept_after;
      fds.clear();
      fds.push_back({wake_r_, POLLIN, 0});
      fds.push_back({accepting ? listener : -1, POLLIN, 0});
      for (const Waiting& w : waiting) fds.push_back({w.fd, POLLIN, 0});
      long long timeout_ms = 1000;
      if (!accepting)
        timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(accept_after - now).count() + 1;
      for (const Waiting& w : waiting)
        timeout_ms = std::min<long long>(
            timeout_ms,
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count() + 1));
      if (const auto late = oldest_ready()) {
        timeout_ms = std::min<long long>(
            timeout_ms,
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*late + kThreadWait - now).count() + 1));
      }
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout_ms));
      if (n < 0 && errno != EINTR) break;
      if (ended_) break;
      const Caps cap = caps(threads_);
      // What each waiting connection sent; a complete request goes to a thread.
      std::deque<Waiting> still;
      for (size_t i = 0; i < waiting.size(); ++i) {
        Waiting& w = waiting[i];
        const short ev = n > 0 ? fds[i + 2].revents : 0;
        bool drop = false;
        Intake in = Intake::more;
        if (ev & (POLLIN | POLLHUP | POLLERR)) {
          char buf[16 * 1024];
          const ssize_t got = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got > 0) {
            w.head.append(buf, static_cast<size_t>(got));
            w.counted += static_cast<size_t>(got);
            buffered += static_cast<size_t>(got);
            bool continue_due = false;
            // Whatever the bytes say, their reading ends in an answer: a request it cannot make
            // sense of is a bad one.
            try {
              in = request_in(w.head, payload_max_length_, continue_due);
              if (in == Intake::ready && continue_due) w.head = without_expect(w.head);
            } catch (const std::exception&) {
              in = Intake::refuse_request;
            }
            if ((in == Intake::more || in == Intake::ready) && buffered + ready_bytes() > kMaxBuffered)
              in = Intake::refuse_busy;
            if (continue_due && !w.continued && in == Intake::more) {
              static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
              (void)!::send(w.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
              w.continued = true;
            }
          } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drop = true;
          }
        }
        if (in == Intake::more && !drop && SteadyClock::now() >= w.deadline) {
          // Its time is up: a request begun gets the timeout's answer, a silent one is closed.
          buffered -= w.counted;
          if (w.head.empty())
            ::close(w.fd);
          else
            answer_and_close(w.fd, 408);
          continue;
        }
        if (drop) {
          buffered -= w.counted;
          ::close(w.fd);
        } else if (in == Intake::ready) {
          buffered -= w.counted;
          const auto [method, target] = request_line_of(w.head);
          const bool express = express_ && express_(method, target);
          hand_over(w.fd, std::move(w.head), express ? express_lane_ : main_, express ? kExpressReady : cap.ready);
        } else if (in != Intake::more) {
          buffered -= w.counted;
          answer_and_close(w.fd, in == Intake::refuse_head   ? 431
                                 : in == Intake::refuse_body ? 413
                                 : in == Intake::refuse_busy ? 503
                                                             : 400);
        } else {
          still.push_back(std::move(w));
        }
      }
      waiting = std::move(still);
      tell_busy(SteadyClock::now());
      if (n > 0 && accepting && (fds[1].revents & (POLLERR | POLLNVAL))) failed = true;
      if (n > 0 && accepting && (fds[1].revents & (POLLIN | POLLHUP))) {
        for (bool first = true;; first = false) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) {
            const int err = errno;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
              // No descriptor left: accepting rests a moment instead of meeting the same full table
              // at once again. When a connection waits for one (the listener said so and none was
              // taken yet), the oldest held connection makes room; after a connection was taken,
              // the kernel says so whether another waits or not, and the one just taken stays.
              if (first && !waiting.empty()) drop_oldest();
              accept_after = SteadyClock::now() + kAcceptPause;
            } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED && err != EPROTO) {
              failed = true;
            }
            break;
          }
          while (waiting.size() >= cap.waiting) drop_oldest();
          waiting.push_back({fd, std::string(), SteadyClock::now() + kRequestWait});
        }
      }
    }
    for (const Waiting& w : waiting) ::close(w.fd);
    return !failed;
  }

  // The bytes of the requests that wait for a thread or are being answered.
  std::size_t ready_bytes() {
    std::lock_guard lock(mu_);
    return ready_bytes_;
  }

  // A complete request to the threads of `lane`; told the worker is busy at once while `cap`
  // requests wait there already.
  void hand_over(int fd, std::string head, Lane& lane, std::size_t cap) {
    {
      std::lock_guard lock(mu_);
      if (lane.ready.size() < cap) {
        ready_bytes_ += head.size();
        lane.ready.push_back({fd, std::move(head), SteadyClock::now()});
        fd = -1;
      }
    }
    if (fd >= 0) {
      answer_busy(fd, head);
      return;
    }
    lane.cv.notify_one();
  }

  // When the request that has waited longest for a thread came, of either lane.
  std::optional<SteadyClock::time_point> oldest_ready() {
    std::lock_guard lock(mu_);
    std::optional<SteadyClock::time_point> oldest;
    for (const Lane* lane : {&main_, &express_lane_})
      if (!lane->ready.empty() && (!oldest || lane->ready.front().since < *oldest)) oldest = lane->ready.front().since;
    return oldest;
  }

  // The requests that have waited `kThreadWait` for a thread are told the worker is busy, not
  // left to wait for the threads' work, however long it takes.
  void tell_busy(SteadyClock::time_point now) {
    std::vector<Ready> late;
    {
      std::lock_guard lock(mu_);
      for (Lane* lane : {&main_, &express_lane_}) {
        while (!lane->ready.empty() && lane->ready.front().since + kThreadWait <= now) {
          ready_bytes_ -= lane->ready.front().head.size();
          late.push_back(std::move(lane->ready.front()));
          lane->ready.pop_front();
        }
      }
    }
    for (const Ready& r : late) answer_busy(r.fd, r.head);
  }

  void answer_busy(int fd, const std::string& head) {
    const HttpAsk ask = ask_of_head(head);
    send_and_close(fd, busy_answer(busy_, ask), ask.method == "HEAD");
  }

  void answer_loop(Lane& lane) {
    for (;;) {
      Ready next;
      {
        std::unique_lock lock(mu_);
        lane.cv.wait(lock, [&] { return ending_ || !lane.ready.empty(); });
        if (ending_) return;
        next = std::move(lane.ready.front());
        lane.ready.pop_front();
      }
      const std::size_t bytes = next.head.size();
      std::optional<httplib::Ranges> ranges;
      std::string head = without_range(next.head, ranges);
      next.head.clear();
      bool cut = false, passed = false;
      {
        FrontStream strm(next.fd, std::move(head), std::move(ranges), wake_r_, ended_, streamer_, caps(threads_).streams);
        bool closed = false;
        t_answering = &strm;
        try {
          process_request(strm, true, closed, nullptr);
        } catch (...) {
        }
        t_answering = nullptr;
        cut = strm.cut();
        passed = strm.pass_rest();
      }
      {
        // Its bytes go before the client sees the close: a request sent after it finds them gone.
        std::lock_guard lock(mu_);
        ready_bytes_ -= bytes;
      }
      if (passed) continue;  // the streams' thread sends the rest and closes
      if (cut) {
        // The answer could not be sent in time: the connection is reset, and what the kernel
        // still holds of it goes with it.
        const linger reset{1, 0};
        ::setsockopt(next.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else {
        ::shutdown(next.fd, SHUT_WR);
      }
      ::close(next.fd);
    }
  }

  ExpressFn express_;
  BusyFn busy_;
  int wake_r_ = -1, wake_w_ = -1;
  std::size_t threads_ = 8;
  std::atomic<bool> ended_{false};
  Streamer streamer_;
  std::mutex mu_;
  Lane main_, express_lane_;
  std::size_t ready_bytes_ = 0;  // under `mu_`
  bool ending_ = false;
};

}  // namespace

struct LocalServer {
  LocalServer(ExpressFn express, BusyFn busy) : svr(std::move(express), std::move(busy)) {}
  FrontServer svr;
  ScreenFn screen;
  HandleFn handle;
  std::atomic<int> bound_fd{-1};
  // 0: not serving yet, 1: inside listen, 2: listen has returned.
  std::atomic<int> phase{0};
  std::atomic<bool> stopped{false};
  bool listened = false;
};

LocalServer* local_server_new(ScreenFn screen, HandleFn handle, std::size_t max_body_bytes, ExpressFn express,
                              BusyFn busy) {
  auto* s = new LocalServer(std::move(express), std::move(busy));
  s->screen = std::move(screen);
  s->handle = std::move(handle);
  s->svr.set_payload_max_length(max_body_bytes);
  // The library's default also sets SO_REUSEPORT, which lets a second process bind the same
  // port and share it. Only SO_REUSEADDR: a port still in TIME_WAIT can be taken again, a port
  // another process listens on cannot.
  s->svr.set_socket_options([s](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    s->bound_fd = sock;
  });
  s->svr.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
    std::optional<HttpAnswer> early;
    try {
      early = s->screen(ask_of(req, false));
    } catch (const std::exception& e) {
      early = HttpAnswer{500, "application/json", nlohmann::json{{"error", e.what()}}.dump(), {}, nullptr};
    }
    if (!early) return httplib::Server::HandlerResponse::Unhandled;
    put(*early, req, res, s->svr.busy());
    return httplib::Server::HandlerResponse::Handled;
  });
  auto serve = [s](const httplib::Request& req, httplib::Response& res) {
    try {
      put(s->handle(ask_of(req, true)), req, res, s->svr.busy());
    } catch (const std::exception& e) {
      put(HttpAnswer{500, "application/json", nlohmann::json{{"error", e.what()}}.dump(), {}, nullptr}, req, res,
          s->svr.busy());
    }
  };
  s->svr.Get(".*", serve);
  s->svr.Post(".*", serve);
  s->svr.Put(".*", serve);
  s->svr.Patch(".*", serve);
  s->svr.Delete(".*", serve);
  s->svr.Options(".*", serve);
  // The library's own refusals (a malformed request line, a body over the cap) come with an
  // empty body: they get the API's error form.
  s->svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    res.set_content(nlohmann::json{{"error", reason_of(res.status)}}.dump(), "application/json");
  });
  return s;
}

std::optional<int> local_server_bind(LocalServer* s, const std::string& host, int port,
                                     std::string& error) {
  errno = 0;
  int got = -1;
  if (port == 0) {
    got = s->svr.bind_to_any_port(host);
  } else if (s->svr.bind_to_port(host, port)) {
    got = port;
  }
  if (got > 0) return got;
  const int err = errno;
  error = err != 0 ? std::string(std::strerror(err)) : std::string("cannot bind");
  s->bound_fd = -1;
  return std::nullopt;
}

bool local_server_listen(LocalServer* s) {
  int expected = 0;
  if (!s->phase.compare_exchange_strong(expected, 1)) return false;
  s->listened = true;
  bool ok = false;
  if (!s->stopped) ok = s->svr.serve();
  s->phase = 2;
  return ok;
}

void local_server_stop(LocalServer* s) {
  s->stopped = true;
  s->svr.end();
}

void local_server_free(LocalServer* s) {
  if (!s) return;
  // A socket bound but never served stays open in the library: close it here.
  if (!s->listened && s->bound_fd >= 0) ::close(s->bound_fd);
  delete s;
}

}  // namespace zv::serve::http
