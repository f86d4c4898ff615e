#include "serve/http/local_server.hpp"

#include <httplib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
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
#include <mutex>
#include <random>
#include <strings.h>
#include <thread>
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
// The most of a file an answer reads at once.
constexpr std::size_t kFileChunk = 64 * 1024;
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
  std::size_t waiting, ready;
};

// The caps under the current open-file limit: the held connections, the waiting requests of both
// lanes and the answering threads of both (those of the main lane with the connection and the
// file each may send) together leave `kReservedFds` descriptors to the rest of the process.
Caps caps(std::size_t threads) {
  rlimit lim{};
  std::size_t fds = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) fds = static_cast<std::size_t>(lim.rlim_cur);
  const std::size_t lanes = 2 * threads + kExpressThreads + kExpressReady;
  const std::size_t room = fds > kReservedFds + lanes + 32 ? fds - kReservedFds - lanes : 32;
  const std::size_t ready = std::clamp<std::size_t>(room / 4, 8, kMaxReady);
  const std::size_t waiting = std::clamp<std::size_t>(room - ready, 16, kMaxWaiting);
  return {waiting, ready};
}

// The request the front has read whole, then the socket for the answer. Past the request's bytes
// a read finds nothing: the thread never waits on the client. Its writes wait for the client
// under the send bound, and end at once when the server ends (`wake_fd` readable, `ending` set).
class FrontStream : public httplib::Stream {
 public:
  FrontStream(int fd, std::string head, int wake_fd, const std::atomic<bool>& ending)
      : fd_(fd), wake_fd_(wake_fd), ending_(ending), head_(std::move(head)) {}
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
  // client, it took less than `kSendProgress` bytes in a stretch of the send bound since the
  // answer's first write or since it last took that much, or the server ends. What the client
  // took is what it acknowledged: bytes the kernel still holds for it are not taken, however its
  // buffers grow.
  ssize_t write(const char* ptr, size_t size) override {
    if (cut_) return -1;
    if (took_at_ == SteadyClock::time_point{}) took_at_ = SteadyClock::now();
    size_t sent = 0;
    while (sent < size) {
      if (ending_) break;
      const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        handed_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const size_t taken = handed_ - unacknowledged();
        if (taken >= taken_at_mark_ + kSendProgress) {
          taken_at_mark_ = taken;
          took_at_ = SteadyClock::now();
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(took_at_ + kSendBound - SteadyClock::now()).count();
        if (left > 0) {
          // Woken when there is room, or at the end of the stretch to look again what the client
          // took (room opens only once it took a good share of the buffer).
          pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
          if (::poll(p, 2, static_cast<int>(left)) >= 0 || errno == EINTR) continue;
        }
      }
      break;
    }
    if (sent == size) return static_cast<ssize_t>(size);
    cut_ = true;
    return -1;
  }
  // The answer cannot be sent whole (its file could not be read): the connection is reset.
  void give_up() { cut_ = true; }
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
  bool cut_ = false;
  // The bytes handed to the kernel for the client; what it had taken when it last took
  // `kSendProgress` bytes, and when that was (the first write before it).
  size_t handed_ = 0;
  size_t taken_at_mark_ = 0;
  SteadyClock::time_point took_at_{};

  // Bytes handed to the kernel that the client has not acknowledged yet.
  size_t unacknowledged() const {
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return std::min(handed_, static_cast<size_t>(queued));
  }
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

// A piece of a file answer's body: text of its own (the heads and ends of a multipart answer's
// parts), or `length` bytes of the file from `from`.
struct Piece {
  std::string text;
  std::uint64_t from = 0, length = 0;
  std::uint64_t size() const { return text.empty() ? length : text.size(); }
};

// A multipart answer's boundary: no file's bytes hold it by chance.
std::string new_boundary() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out = "zv-parts-";
  for (int i = 0; i < 24; ++i) out += kDigits[random() % 36];
  return out;
}

// The body of a file answer as the client takes it: each call reads at most one chunk of the
// file. The file's descriptor and the chunk stay while the library holds the answer.
class FileBody {
 public:
  FileBody(std::shared_ptr<const AnswerFile> file, std::vector<Piece> pieces, FrontStream* strm)
      : file_(std::move(file)), pieces_(std::move(pieces)), strm_(strm) {}
  std::uint64_t size() const {
    std::uint64_t n = 0;
    for (const Piece& p : pieces_) n += p.size();
    return n;
  }
  bool send(std::uint64_t offset, std::uint64_t length, httplib::DataSink& sink) {
    // The library asks for the body in order: the piece that holds `offset` is this one or later.
    if (offset < at_) at_ = piece_ = 0;
    while (piece_ < pieces_.size() && offset >= at_ + pieces_[piece_].size()) at_ += pieces_[piece_++].size();
    if (piece_ == pieces_.size()) return false;
    const Piece& p = pieces_[piece_];
    const std::uint64_t within = offset - at_;
    const std::uint64_t want = std::min(length, p.size() - within);
    if (!p.text.empty()) {
      sink.write(p.text.data() + within, static_cast<size_t>(want));
      return true;
    }
    if (chunk_.empty()) chunk_.resize(kFileChunk);
    ssize_t n;
    do {
      n = ::pread(file_->fd(), chunk_.data(), static_cast<size_t>(std::min<std::uint64_t>(want, chunk_.size())),
                  static_cast<off_t>(p.from + within));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // Shorter than it was when it was opened, or unreadable: the answer cannot be whole.
      if (strm_) strm_->give_up();
      return false;
    }
    sink.write(chunk_.data(), static_cast<size_t>(n));
    return true;
  }

 private:
  std::shared_ptr<const AnswerFile> file_;
  std::vector<Piece> pieces_;
  FrontStream* strm_;
  std::vector<char> chunk_;
  std::size_t piece_ = 0;
  std::uint64_t at_ = 0;  // where `piece_` begins in the body
};

// `a` as the library's answer to `req`. A file's body is read as the client takes it; a Range is
// answered from the file's offsets: one part with its Content-Range, several in one multipart
// answer, none in the file with 416 and the file's size.
void put(const HttpAnswer& a, const httplib::Request& req, httplib::Response& res) {
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  if (!a.file) {
    res.set_content(a.body, a.content_type);
    return;
  }
  const std::uint64_t size = a.file->size();
  // The library would answer the Range again from the request's parts once this handler returns:
  // the answer here is whole, so it is shown none. `req` is the request the library is answering,
  // its own object and not a const one.
  auto& ranges = const_cast<httplib::Ranges&>(req.ranges);
  const auto parts = ranges.empty() || size == 0 ? std::optional<httplib::Ranges>(httplib::Ranges{})
                                                  : file_ranges(ranges, size);
  ranges.clear();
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
  auto body = std::make_shared<FileBody>(a.file, std::move(pieces), t_answering);
  res.set_content_provider(static_cast<size_t>(body->size()), type,
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             return body->send(offset, length, sink);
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

// A short answer written by the front itself (the socket is not waited on) and the close.
void answer_and_close(int fd, int status) {
  const std::string body = nlohmann::json{{"error", reason_of(status)}}.dump();
  const std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// The library's request handling behind a front of our own. The accepting thread holds every
// connection, off the answering threads, until its whole request is in (or its time is up); one
// of the threads then answers it from memory and closes it (one request a connection). So idle,
// half-sent or trickling connections, however many, take no thread from a request that is
// complete; past the caps the oldest held connection is closed, and a request no thread can
// take soon is refused. The requests `express` picks have answering threads of their own, so
// they never wait behind the others.
class FrontServer : public httplib::Server {
 public:
  explicit FrontServer(ExpressFn express) : express_(std::move(express)) {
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
    const bool ok = front_loop(listener);
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    main_.cv.notify_all();
    express_lane_.cv.notify_all();
    for (auto& t : pool) t.join();
    for (Lane* lane : {&main_, &express_lane_}) {
      for (auto& [fd, head] : lane->ready) ::close(fd);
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
  // Complete requests that wait for a thread of one lane (under `mu_`).
  struct Lane {
    std::deque<std::pair<int, std::string>> ready;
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

  // A complete request to the threads of `lane`; refused at once while `cap` requests wait there
  // already.
  void hand_over(int fd, std::string head, Lane& lane, std::size_t cap) {
    {
      std::lock_guard lock(mu_);
      if (lane.ready.size() < cap) {
        ready_bytes_ += head.size();
        lane.ready.emplace_back(fd, std::move(head));
        fd = -1;
      }
    }
    if (fd >= 0) {
      answer_and_close(fd, 503);
      return;
    }
    lane.cv.notify_one();
  }

  void answer_loop(Lane& lane) {
    for (;;) {
      std::pair<int, std::string> next;
      {
        std::unique_lock lock(mu_);
        lane.cv.wait(lock, [&] { return ending_ || !lane.ready.empty(); });
        if (ending_) return;
        next = std::move(lane.ready.front());
        lane.ready.pop_front();
      }
      const std::size_t bytes = next.second.size();
      bool cut = false;
      {
        FrontStream strm(next.first, std::move(next.second), wake_r_, ended_);
        bool closed = false;
        t_answering = &strm;
        try {
          process_request(strm, true, closed, nullptr);
        } catch (...) {
        }
        t_answering = nullptr;
        cut = strm.cut();
      }
      {
        // Its bytes go before the client sees the close: a request sent after it finds them gone.
        std::lock_guard lock(mu_);
        ready_bytes_ -= bytes;
      }
      if (cut) {
        // The answer could not be sent in time: the connection is reset, and what the kernel
        // still holds of it goes with it.
        const linger reset{1, 0};
        ::setsockopt(next.first, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else {
        ::shutdown(next.first, SHUT_WR);
      }
      ::close(next.first);
    }
  }

  ExpressFn express_;
  int wake_r_ = -1, wake_w_ = -1;
  std::size_t threads_ = 8;
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  Lane main_, express_lane_;
  std::size_t ready_bytes_ = 0;  // under `mu_`
  bool ending_ = false;
};

}  // namespace

struct LocalServer {
  explicit LocalServer(ExpressFn express) : svr(std::move(express)) {}
  FrontServer svr;
  ScreenFn screen;
  HandleFn handle;
  std::atomic<int> bound_fd{-1};
  // 0: not serving yet, 1: inside listen, 2: listen has returned.
  std::atomic<int> phase{0};
  std::atomic<bool> stopped{false};
  bool listened = false;
};

LocalServer* local_server_new(ScreenFn screen, HandleFn handle, std::size_t max_body_bytes, ExpressFn express) {
  auto* s = new LocalServer(std::move(express));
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
    put(*early, req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto serve = [s](const httplib::Request& req, httplib::Response& res) {
    try {
      put(s->handle(ask_of(req, true)), req, res);
    } catch (const std::exception& e) {
      put(HttpAnswer{500, "application/json", nlohmann::json{{"error", e.what()}}.dump(), {}, nullptr}, req, res);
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
