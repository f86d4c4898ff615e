// The local API's audio route as a file server answers, through the program's module load and
// the real listener, on raw sockets: a client that keeps reading gets the whole file however
// slowly, one that stops is cut within the send bound, the answers hold no whole file in the
// worker's memory however many clients wait on them, a Range and a HEAD read no more of the file
// than they answer, and with every lane of the front full the rest of the process keeps the
// descriptors the front's caps leave it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "cli/module_load.hpp"
#include "core/fileio.hpp"
#include "core/loop.hpp"
#include "core/paths.hpp"
#include "serve/http/local_server.hpp"
#include "tests/serve/local_api_harness.hpp"

namespace zv::serve {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kMiB = 1u << 20;
// The audio file of most rows: 30 MiB.
constexpr size_t kFileSize = 30 * kMiB;
constexpr auto kSendBound = 10s;
// How long a complete request waits for an answering thread before it is told the worker is busy.
constexpr auto kThreadWait = 5s;

// The file's byte at `offset`: no short period, so a part taken from the wrong offset differs.
char byte_at(size_t offset) {
  std::uint32_t x = static_cast<std::uint32_t>(offset) * 2654435761u;
  x ^= x >> 15;
  x *= 2246822519u;
  x ^= x >> 13;
  return static_cast<char>(x & 0xff);
}
std::string bytes_at(size_t offset, size_t length) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = byte_at(offset + i);
  return out;
}

// Writes the file of `size` bytes in pieces (the test holds no copy of it).
void write_audio(const fs::path& path, size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (size_t at = 0; at < size; at += kMiB) {
    const std::string piece = bytes_at(at, std::min(kMiB, size - at));
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  out.close();
  ASSERT_TRUE(out) << path;
  ASSERT_EQ(fs::file_size(path), size);
}

// A raw connection to the API; `rcvbuf` (when not 0) is its receive window, set before it
// connects.
int connect_to(int port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const timeval bound{40, 0};  // no read or connect of a row hangs past its bound
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// The answer's head up to its blank line (byte by byte: nothing of the body is taken).
std::string read_head(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
  return got;
}

// Everything up to the close.
std::string read_rest(int fd) {
  std::string got;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// A head as its status line and its headers by lower-cased name, to compare whole.
struct Head {
  std::string status_line;
  std::map<std::string, std::string> headers;
  bool operator==(const Head&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Head& h) {
  os << h.status_line;
  for (const auto& [k, v] : h.headers) os << " | " << k << ": " << v;
  return os;
}
Head head_of(const std::string& text) {
  Head h;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  h.status_line = line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    const size_t at = line.find_first_not_of(' ', colon + 1);
    h.headers[name] = at == std::string::npos ? "" : line.substr(at);
  }
  return h;
}

// A figure of this process from /proc: a "Name:  value" line of `file`.
long long proc_figure(const char* file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  ADD_FAILURE() << name << " not in " << file;
  return -1;
}
// The bytes this process's threads have read from files (a socket's recv is not counted).
long long bytes_read() { return proc_figure("/proc/self/io", "rchar"); }

size_t open_descriptors() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;  // the folder's own descriptor among them
}

// Whether the server on `port` has taken every connection made to it and read every byte its
// clients sent: none waits to be accepted or in its handshake, none has bytes unsent on the
// client's side or unread on the server's.
bool front_caught_up(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the titles
  while (std::getline(tcp, line)) {
    unsigned local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %lx:%lx", &local_ip, &local_port, &remote_ip, &remote_port,
                    &state, &tx, &rx) != 7)
      continue;
    const bool ours = local_port == static_cast<unsigned>(port);
    if (ours && state == 0x0A && rx != 0) return false;  // the listener's accept queue
    if (ours && state == 0x03) return false;             // a handshake not done
    if (state != 0x01) continue;
    if (ours && rx != 0) return false;
    if (remote_port == static_cast<unsigned>(port) && tx != 0) return false;
  }
  return true;
}

class AudioStreamTest : public testkit::HomeTest, public test::LocalApiHarness {
 protected:
  void SetUp() override {
    fe_.emplace("FE_BASE_URL", std::string(test::kWebApp) + "/app/");
    if (!cli::module_loaded()) {
      char arg0[] = "zelvane";
      char* argv[] = {arg0, nullptr};
      testing::internal::CaptureStdout();
      cli::load_module(1, argv);
      testing::internal::GetCapturedStdout();
    }
    ASSERT_TRUE(cli::module_loaded());
    ASSERT_NO_FATAL_FAILURE(start_api());
  }
  void TearDown() override { stop_api(); }

  // The run's audio file, `size` bytes of `byte_at`.
  fs::path audio(const std::string& run, const std::string& name, size_t size = kFileSize) {
    const fs::path p = core::_queues_dir() / run / "podcasts" / name;
    write_audio(p, size);
    return p;
  }
  std::string ask(const std::string& method, const std::string& path, const std::string& extra = "") const {
    return method + " " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n";
  }

 private:
  std::optional<testkit::ScopedEnv> fe_;
};

// How a client reads its answer: `burst` bytes of body as fast as they come, then `rate` bytes a
// second in tenths of a second, until it has `stop_after` bytes (or the end) or until `reading`
// has passed since its head, whichever comes first. A client that stops on its bytes then waits,
// reading nothing more, until the server ends the connection; one whose time is up closes it.
struct Pace {
  size_t burst = 0;
  size_t rate = 0;
  size_t stop_after = SIZE_MAX;
  std::chrono::milliseconds reading{0};  // 0: no end but the bytes
};

// What the client took of its answer.
struct PacedRead {
  Head head;
  size_t body = 0;          // body bytes taken
  bool same = true;         // each was the file's byte at its offset
  bool whole_end = false;   // the server closed after the whole body
  bool reset = false;       // the connection was reset
  bool kept = false;        // its time was up with the connection whole and the answer still coming
  Clock::time_point stopped{}, cut{};
};

// `begun` (when given) counts the clients whose answer's head has come.
PacedRead paced_read(int port, const std::string& request, const Pace& pace, std::atomic<int>* begun = nullptr) {
  PacedRead r;
  const int fd = connect_to(port);
  if (fd < 0 || !send_all(fd, request)) {
    ADD_FAILURE() << "no connection";
    if (fd >= 0) ::close(fd);
    return r;
  }
  r.head = head_of(read_head(fd));
  if (begun) ++*begun;
  const auto announced = r.head.headers.find("content-length");
  if (announced == r.head.headers.end()) {
    ::close(fd);
    return r;
  }
  const size_t length = std::stoull(announced->second);
  const size_t goal = std::min(length, pace.stop_after);
  const auto start = Clock::now();
  const auto until = pace.reading.count() > 0 ? start + pace.reading : Clock::time_point::max();
  std::string buf(std::max<size_t>(64 * 1024, pace.rate / 10), '\0');
  // Takes up to `want` bytes as they come; false once the connection ended or stalled.
  auto take = [&](size_t want) {
    const ssize_t n = ::recv(fd, buf.data(), want, 0);
    if (n <= 0) {
      r.reset = n < 0 && errno == ECONNRESET;
      r.cut = Clock::now();
      return false;
    }
    for (ssize_t i = 0; i < n; ++i) r.same = r.same && buf[static_cast<size_t>(i)] == byte_at(r.body + static_cast<size_t>(i));
    r.body += static_cast<size_t>(n);
    return true;
  };
  bool open = true;
  while (open && r.body < std::min(goal, pace.burst)) open = take(std::min(buf.size(), std::min(goal, pace.burst) - r.body));
  const auto paced_from = Clock::now();
  const size_t slice = pace.rate / 10;
  for (size_t tick = 1; open && r.body < goal && Clock::now() < until; ++tick) {
    // The client's pace: at most `slice` bytes a tenth of a second.
    for (size_t this_tick = 0; open && this_tick < slice && r.body < goal;) {
      const size_t before = r.body;
      open = take(std::min(slice - this_tick, goal - r.body));
      this_tick += r.body - before;
    }
    std::this_thread::sleep_until(paced_from + tick * 100ms);
  }
  r.stopped = Clock::now();
  if (!open) {
    ::close(fd);
    return r;
  }
  if (r.body == length) {
    char c;
    r.whole_end = ::recv(fd, &c, 1, 0) == 0;
    ::close(fd);
    return r;
  }
  if (r.body < goal) {
    // Its time is up and the answer still comes.
    r.kept = true;
    ::close(fd);
    return r;
  }
  // It takes nothing more: the end of the connection, whatever it holds unread.
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 40'000) == 1) {
    r.cut = Clock::now();
    r.reset = (p.revents & (POLLERR | POLLHUP)) != 0;
  }
  ::close(fd);
  return r;
}

// The head of a whole answer of the audio route, for a file of `size` bytes.
Head whole_file_head(size_t size, const std::string& name = "talk.mp3") {
  return Head{"HTTP/1.1 200 OK",
              {{"connection", "close"},
               {"content-disposition", "attachment; filename=\"" + name + "\""},
               {"content-length", std::to_string(size)},
               {"content-type", "audio/mpeg"},
               {"vary", "Origin"}}};
}

// Two clients of one 30 MiB file, each reading at 1 MiB/s: the one that reads to the end gets
// every byte in 30 s, three times the send bound; the other stops after 15 MiB (past what one
// bound of the whole answer would allow) and is reset within the bound of its stopping.
TEST_F(AudioStreamTest, AClientThatKeepsReadingGetsTheWholeFileAndOneThatStopsIsCut) {
  ASSERT_NO_FATAL_FAILURE(audio("slow_run", "talk.mp3"));
  const std::string request = ask("GET", "/api/runs/slow_run/audio/talk.mp3");
  auto steady = std::async(std::launch::async, [&] { return paced_read(port(), request, Pace{0, kMiB}); });
  auto stopping =
      std::async(std::launch::async, [&] { return paced_read(port(), request, Pace{0, kMiB, 15 * kMiB}); });
  const PacedRead all = steady.get();
  const PacedRead part = stopping.get();
  const Head want = whole_file_head(kFileSize);
  {
    SCOPED_TRACE("the reader to the end");
    EXPECT_EQ(all.head, want);
    EXPECT_EQ(all.body, kFileSize);
    EXPECT_TRUE(all.same);
    EXPECT_TRUE(all.whole_end);
    EXPECT_FALSE(all.reset);
  }
  {
    SCOPED_TRACE("the reader that stops");
    EXPECT_EQ(part.head, want);
    EXPECT_EQ(part.body, 15 * kMiB);
    EXPECT_TRUE(part.same);
    ASSERT_NE(part.cut, Clock::time_point{}) << "never cut";
    EXPECT_TRUE(part.reset);
    // The bound, and room for a loaded machine.
    EXPECT_LT(part.cut - part.stopped, kSendBound + 15s);
  }
}

// Readers at a player's pace keep their connections for a minute, however much they took at
// once before (the kernel acknowledges such a reader's bytes only when its receive window opens
// again, megabytes later), and one that stops after 2 MB is reset within the send bound of its
// stopping, whatever its buffers hold. The rows read side by side.
TEST_F(AudioStreamTest, AReaderAtAPlayersPaceKeepsItsConnectionAndOneThatStopsIsCut) {
  ASSERT_NO_FATAL_FAILURE(audio("paced_run", "talk.mp3"));
  const std::string request = ask("GET", "/api/runs/paced_run/audio/talk.mp3");
  struct Row {
    std::string name;
    Pace pace;
  };
  const std::vector<Row> rows = {
      {"2 MB at once, then 20 kB/s", {2'000'000, 20'000, SIZE_MAX, 60s}},
      {"a steady 6 kB/s from the start", {0, 6'000, SIZE_MAX, 60s}},
      {"20 MB at once, then 32 kB/s", {20'000'000, 32'000, SIZE_MAX, 60s}},
  };
  std::vector<std::future<PacedRead>> reads;
  for (const Row& row : rows)
    reads.push_back(std::async(std::launch::async, [&, pace = row.pace] { return paced_read(port(), request, pace); }));
  auto stopping = std::async(std::launch::async,
                             [&] { return paced_read(port(), request, Pace{2'000'000, 0, 2'000'000}); });
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const PacedRead r = reads[i].get();
    EXPECT_EQ(r.head, whole_file_head(kFileSize));
    EXPECT_TRUE(r.kept) << "ended after " << r.body << " bytes, "
                        << (r.reset ? "reset" : r.cut != Clock::time_point{} ? "closed or stalled" : "at the end");
    EXPECT_TRUE(r.same);
    // It took its pace's bytes all along (a loaded machine may run its reader late).
    EXPECT_GE(r.body, rows[i].pace.burst + rows[i].pace.rate * 40);
  }
  {
    SCOPED_TRACE("the reader that stops after 2 MB");
    const PacedRead part = stopping.get();
    EXPECT_EQ(part.head, whole_file_head(kFileSize));
    EXPECT_EQ(part.body, 2'000'000u);
    EXPECT_TRUE(part.same);
    ASSERT_NE(part.cut, Clock::time_point{}) << "never cut";
    EXPECT_TRUE(part.reset);
    EXPECT_LT(part.cut - part.stopped, kSendBound + 5s);
  }
}

// Forty readers of the 30 MiB file at 32 kB/s each: all the while, the web app's calls (the
// queue, a Stop) are each answered within a few seconds, whole, and every reader keeps its
// connection with the file's bytes.
TEST_F(AudioStreamTest, FortyReadersKeepNoWebAppCallWaiting) {
  ASSERT_NO_FATAL_FAILURE(audio("crowd_run", "talk.mp3"));
  fs::create_directories(core::_queues_dir() / "stopped_run");
  const std::string request = ask("GET", "/api/runs/crowd_run/audio/talk.mp3");
  constexpr int kReaders = 40;
  std::atomic<int> begun{0};
  std::vector<std::future<PacedRead>> reads;
  for (int i = 0; i < kReaders; ++i)
    reads.push_back(std::async(std::launch::async,
                               [&] { return paced_read(port(), request, Pace{0, 32'000, SIZE_MAX, 25s}, &begun); }));
  EXPECT_TRUE(testkit::wait_until([&] { return begun.load() == kReaders; }, 10s)) << begun.load() << " answers begun";
  const core::Headers web_app = {{"Origin", test::kWebApp}};
  struct Call {
    std::string method, path;
    std::string body;  // the whole answer
  };
  const std::vector<Call> calls = {
      {"GET", "/api/queue", R"({"running":false,"pending":0})"},
      {"POST", "/api/runs/stopped_run/stop", R"({"status":"stop_requested","id":"stopped_run"})"},
  };
  for (int round = 0; round < 5; ++round) {
    for (const Call& c : calls) {
      SCOPED_TRACE(c.method + " " + c.path + ", round " + std::to_string(round));
      const auto sent = Clock::now();
      const test::Answer a = call(c.method, c.path, std::nullopt, web_app);
      EXPECT_LT(Clock::now() - sent, 3s);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.raw, c.body);
      EXPECT_EQ(a.header("Access-Control-Allow-Origin"), test::kWebApp);
    }
    std::this_thread::sleep_for(2s);  // the web app's next calls, while the readers go on
  }
  for (int i = 0; i < kReaders; ++i) {
    SCOPED_TRACE("reader " + std::to_string(i));
    const PacedRead r = reads[static_cast<size_t>(i)].get();
    EXPECT_EQ(r.head, whole_file_head(kFileSize));
    EXPECT_TRUE(r.kept) << "ended after " << r.body << " bytes";
    EXPECT_TRUE(r.same);
    EXPECT_GE(r.body, 32'000u * 15);
  }
}

// With the loop held, the answering threads wait on it and the requests behind them wait for a
// thread: past the front's short wait each of those gets the busy answer at once (the web app's
// with its cross-origin headers, as every answer it reads), not after the loop's bound; once the
// loop goes on, the requests that had a thread are answered.
TEST_F(AudioStreamTest, ARequestNoThreadTakesSoonIsToldTheWorkerIsBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  core::post_to_loop([released] { released.wait(); });
  // More than the answering threads (one fewer than the cores, at least 8), and fewer than the
  // requests that may wait for them.
  const int kAsks = static_cast<int>(std::max(8u, std::thread::hardware_concurrency())) + 24;
  std::vector<int> fds;
  const auto sent = Clock::now();
  for (int i = 0; i < kAsks; ++i) {
    const int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(send_all(fd, ask("GET", "/api/queue", "Origin: " + std::string(test::kWebApp) + "\r\n")));
  }
  // The answers that come while the loop is held.
  std::vector<bool> answered(kAsks, false);
  int busy = 0;
  const Head want_busy{"HTTP/1.1 503 Service Unavailable",
                       {{"access-control-allow-origin", test::kWebApp},
                        {"connection", "close"},
                        {"content-length", "41"},
                        {"content-type", "application/json"},
                        {"vary", "Origin"}}};
  for (;;) {
    std::vector<pollfd> p;
    for (int i = 0; i < kAsks; ++i)
      if (!answered[static_cast<size_t>(i)]) p.push_back({fds[static_cast<size_t>(i)], POLLIN, 0});
    // Up to well past the wait; once busy answers came, a moment more for the rest of them (the
    // others hold threads).
    const auto until = sent + kThreadWait + (busy > 0 ? 2s : 10s);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (p.empty() || left <= 0 || ::poll(p.data(), p.size(), static_cast<int>(left)) <= 0) break;
    for (const pollfd& q : p) {
      if (!q.revents) continue;
      const size_t i = static_cast<size_t>(std::find(fds.begin(), fds.end(), q.fd) - fds.begin());
      answered[i] = true;
      ++busy;
      SCOPED_TRACE("request " + std::to_string(i));
      EXPECT_GE(Clock::now() - sent, kThreadWait - 1s);
      EXPECT_EQ(head_of(read_head(q.fd)), want_busy);
      EXPECT_EQ(read_rest(q.fd), R"({"error":"the worker is busy; try again"})");
    }
  }
  EXPECT_GT(busy, 0) << "no request was told the worker is busy";
  EXPECT_LT(busy, kAsks) << "no request had a thread";
  release.set_value();
  for (int i = 0; i < kAsks; ++i) {
    if (answered[static_cast<size_t>(i)]) continue;
    SCOPED_TRACE("request " + std::to_string(i) + " with a thread");
    EXPECT_EQ(head_of(read_head(fds[static_cast<size_t>(i)])).status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(read_rest(fds[static_cast<size_t>(i)]), R"({"running":false,"pending":0})");
  }
  for (int fd : fds) ::close(fd);
}

// The file answers being sent are capped under the open-file limit (each holds its connection
// and its file): with the limit low and more readers that read nothing than the cap takes, the
// ones past it are told the worker is busy at once, and once the send bound has cut the others,
// their places are free again for the next reader.
TEST_F(AudioStreamTest, ReadersPastTheStreamsCapAreToldTheWorkerIsBusyUntilPlacesFree) {
  constexpr size_t kSize = 8 * kMiB;  // more than the kernel buffers of one small-window client hold
  ASSERT_NO_FATAL_FAILURE(audio("capped_run", "talk.mp3", kSize));
  const std::string request = ask("GET", "/api/runs/capped_run/audio/talk.mp3");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 300);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  constexpr int kReaders = 24;  // more than the streams 300 descriptors leave room for
  std::vector<int> fds;
  std::vector<Head> heads;
  for (int i = 0; i < kReaders; ++i) {
    const int fd = connect_to(port(), 4096);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(send_all(fd, request));
    heads.push_back(head_of(read_head(fd)));
  }
  const auto all_sent = Clock::now();
  const Head busy{"HTTP/1.1 503 Service Unavailable",
                  {{"connection", "close"},
                   {"content-length", "41"},
                   {"content-type", "application/json"},
                   {"vary", "Origin"}}};
  int streamed = 0, refused = 0;
  for (int i = 0; i < kReaders; ++i) {
    SCOPED_TRACE("reader " + std::to_string(i));
    if (heads[static_cast<size_t>(i)] == whole_file_head(kSize)) {
      ++streamed;
      EXPECT_EQ(refused, 0) << "a reader had a place after one was refused";
    } else {
      ++refused;
      EXPECT_EQ(heads[static_cast<size_t>(i)], busy);
      EXPECT_EQ(read_rest(fds[static_cast<size_t>(i)]), R"({"error":"the worker is busy; try again"})");
    }
  }
  EXPECT_GE(streamed, 4);
  EXPECT_GT(refused, 0);
  // The readers that had a place are reset within the send bound, whatever they had not taken.
  for (int fd : fds) {
    pollfd p{fd, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 40'000), 1);
  }
  EXPECT_LT(Clock::now() - all_sent, kSendBound + 5s);
  for (int fd : fds) ::close(fd);
  // Their places are free: as many readers again, at once, each get the file.
  std::vector<int> next;
  for (int i = 0; i < streamed; ++i) {
    SCOPED_TRACE("next reader " + std::to_string(i));
    const int fd = connect_to(port(), 4096);
    ASSERT_GE(fd, 0);
    next.push_back(fd);
    ASSERT_TRUE(send_all(fd, request));
    EXPECT_EQ(head_of(read_head(fd)), whole_file_head(kSize));
  }
  for (int fd : next) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// A Range belongs to a file that exists: the JSON routes answer whole and as they do without it
// (a run, the health check, the queue, the run list, a document, a missing run, a missing audio
// file with its 404); a Range the server cannot use (another unit, a malformed or overflowing
// number, a last byte before the first, two Range fields) is ignored and the whole file sent,
// while one it can use though written unusually (the unit's case, spaces and empty parts of the
// list) is answered; the Host and Origin screen answers before any Range is looked at.
TEST_F(AudioStreamTest, ARangeIsAnsweredOnlyOnAFileThatExists) {
  constexpr size_t kSize = kMiB;
  ASSERT_NO_FATAL_FAILURE(audio("ranged_run", "talk.mp3", kSize));
  test::write(core::_queues_dir() / "ranged_run" / "documents" / "brief.md", "The brief, in full.");
  test::write(core::_queues_dir() / "ranged_run" / "meta.json", R"({"id": "ranged_run", "title": "Ranged"})");
  auto exchange = [&](const std::string& bytes) {
    const int fd = connect_to(port());
    EXPECT_GE(fd, 0);
    if (fd < 0) return std::make_pair(Head{}, std::string());
    EXPECT_TRUE(send_all(fd, bytes));
    Head head = head_of(read_head(fd));
    std::string body = read_rest(fd);
    ::close(fd);
    return std::make_pair(std::move(head), std::move(body));
  };
  {
    SCOPED_TRACE("the JSON routes");
    struct Row {
      std::string path, range;
      std::string status_line;
    };
    const std::vector<Row> rows = {
        {"/api/runs/ranged_run", "bytes=0-9", "HTTP/1.1 200 OK"},
        {"/api/health", "bytes=0-0", "HTTP/1.1 200 OK"},
        {"/api/queue", "bytes=-5", "HTTP/1.1 200 OK"},
        {"/api/runs", "bytes=0-1,3-4", "HTTP/1.1 200 OK"},
        {"/api/runs/ranged_run/documents/brief", "bytes=2-", "HTTP/1.1 200 OK"},
        {"/api/runs/no_such_run", "bytes=0-9", "HTTP/1.1 404 Not Found"},
        {"/api/runs/ranged_run/audio/none.mp3", "bytes=0-9", "HTTP/1.1 404 Not Found"},
        {"/api/runs/ranged_run/audio/none.mp3", "items=0-9", "HTTP/1.1 404 Not Found"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.path + " with " + row.range);
      const auto whole = exchange(ask("GET", row.path));
      const auto ranged = exchange(ask("GET", row.path, "Range: " + row.range + "\r\n"));
      EXPECT_EQ(ranged.first.status_line, row.status_line);
      EXPECT_EQ(ranged.first, whole.first);
      EXPECT_EQ(ranged.second, whole.second);
      EXPECT_TRUE(core::parse_record(ranged.second).has_value()) << ranged.second;
    }
    EXPECT_EQ(exchange(ask("GET", "/api/runs/ranged_run/audio/none.mp3", "Range: bytes=0-9\r\n")).second,
              R"({"error":"audio not found"})");
  }
  {
    SCOPED_TRACE("the file");
    const std::string path = "/api/runs/ranged_run/audio/talk.mp3";
    auto part = [&](size_t from, size_t to) {
      Head h = whole_file_head(kSize);
      h.status_line = "HTTP/1.1 206 Partial Content";
      h.headers["content-length"] = std::to_string(to - from + 1);
      h.headers["content-range"] = "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(kSize);
      return std::make_pair(h, bytes_at(from, to - from + 1));
    };
    const auto whole = std::make_pair(whole_file_head(kSize), bytes_at(0, kSize));
    struct Row {
      std::string name, fields;  // the Range field lines
      std::pair<Head, std::string> want;
    };
    const std::vector<Row> rows = {
        {"another unit", "Range: items=0-9\r\n", whole},
        {"no unit", "Range: 0-9\r\n", whole},
        {"not a number", "Range: bytes=abc\r\n", whole},
        {"a space inside a part", "Range: bytes=0 -9\r\n", whole},
        {"no parts", "Range: bytes=\r\n", whole},
        {"the last byte before the first", "Range: bytes=9-0\r\n", whole},
        {"an overflowing last byte", "Range: bytes=0-99999999999999999999\r\n", whole},
        {"an overflowing first byte", "Range: bytes=99999999999999999999-\r\n", whole},
        {"an overflowing suffix", "Range: bytes=-99999999999999999999\r\n", whole},
        {"two Range fields", "Range: bytes=0-9\r\nRange: bytes=10-19\r\n", whole},
        {"the unit in capitals", "Range: Bytes=0-9\r\n", part(0, 9)},
        {"a space before a comma", "Range: bytes=10-19 ,\r\n", part(10, 19)},
        {"an empty part first", "Range: bytes=, 20-29\r\n", part(20, 29)},
        {"the field's name in capitals", "RANGE: bytes=30-39\r\n", part(30, 39)},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const auto got = exchange(ask("GET", path, row.fields));
      EXPECT_EQ(got.first, row.want.first);
      EXPECT_TRUE(got.second == row.want.second) << got.second.size() << " bytes, " << row.want.second.size() << " wanted";
    }
  }
  {
    SCOPED_TRACE("the screen first");
    const auto host = exchange("GET /api/runs/ranged_run/audio/talk.mp3 HTTP/1.1\r\nHost: elsewhere.test:80\r\n"
                               "Range: items=0-9\r\n\r\n");
    EXPECT_EQ(host.first.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(host.second, R"({"error":"host not allowed"})");
    const auto origin = exchange(ask("GET", "/api/runs/ranged_run/audio/talk.mp3",
                                     "Origin: http://elsewhere.test\r\nRange: bytes=abc\r\n"));
    EXPECT_EQ(origin.first.status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(origin.second, R"({"error":"origin not allowed"})");
  }
}

// Sixteen clients ask for the 30 MiB file and read nothing of it: while they hold their
// connections and every one of their answers has begun, the worker's peak resident memory grows
// by less than one file's size (an answer that held the file would add it sixteen times over).
TEST_F(AudioStreamTest, AnswersHoldNoWholeFileHoweverManyClientsWait) {
  ASSERT_NO_FATAL_FAILURE(audio("held_run", "talk.mp3"));
  const std::string request = ask("GET", "/api/runs/held_run/audio/talk.mp3");
  // The peak from here: it is set to what the process holds now.
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  const long long before = proc_figure("/proc/self/status", "VmHWM");
  ASSERT_GT(before, 0);
  std::vector<int> readers;
  for (int i = 0; i < 16; ++i) {
    const int fd = connect_to(port(), 4096);  // a small window: the answer stays on the server's side
    ASSERT_GE(fd, 0);
    readers.push_back(fd);
    ASSERT_TRUE(send_all(fd, request));
  }
  // Each answer has begun (those beyond the answering threads once the first are cut).
  for (int fd : readers) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 40'000), 1);
  }
  const long long peak = proc_figure("/proc/self/status", "VmHWM");
  EXPECT_LT((peak - before) * 1024, static_cast<long long>(kFileSize))
      << "peak " << peak << " kB, " << before << " kB before";
  for (int fd : readers) ::close(fd);
}

// A Range and a HEAD each read of the file no more than they answer, and answer exactly its
// bytes with the route's headers: a part from its offset (206), the file's end, a suffix, a part
// past the end (416 with the file's size), two parts (in one multipart answer), parts that
// overlap (the whole file), and a HEAD with and without a Range (the size, nothing read); the web
// app's origin gets its cross-origin header on a part as on every answer.
TEST_F(AudioStreamTest, ARangeOrAHeadReadsOnlyWhatItAnswers) {
  ASSERT_NO_FATAL_FAILURE(audio("range_run", "talk.mp3"));
  const std::string size = std::to_string(kFileSize);
  const std::map<std::string, std::string> common = {{"connection", "close"},
                                                     {"content-disposition", "attachment; filename=\"talk.mp3\""},
                                                     {"vary", "Origin"}};
  struct Part {
    size_t from, length;
  };
  struct Row {
    std::string name;
    std::string method, extra;  // the request's method and its added header lines
    std::string status;
    std::map<std::string, std::string> headers;  // besides `common`
    std::vector<Part> body;                      // the answer's bytes, in order ("multipart": as parts)
    bool multipart = false;
    std::string text_body;  // an answer of text instead
  };
  const std::vector<Row> rows = {
      {"a part from its offset", "GET", "Range: bytes=1048576-2097151\r\n", "HTTP/1.1 206 Partial Content",
       {{"content-length", "1048576"}, {"content-range", "bytes 1048576-2097151/" + size}, {"content-type", "audio/mpeg"}},
       {{kMiB, kMiB}}},
      {"a part past the end is cut at it", "GET", "Range: bytes=31457000-40000000\r\n", "HTTP/1.1 206 Partial Content",
       {{"content-length", "280"}, {"content-range", "bytes 31457000-31457279/" + size}, {"content-type", "audio/mpeg"}},
       {{31457000, 280}}},
      {"the last bytes", "GET", "Range: bytes=-1000\r\n", "HTTP/1.1 206 Partial Content",
       {{"content-length", "1000"}, {"content-range", "bytes 31456280-31457279/" + size}, {"content-type", "audio/mpeg"}},
       {{kFileSize - 1000, 1000}}},
      {"from an offset to the end", "GET", "Range: bytes=31457270-\r\n", "HTTP/1.1 206 Partial Content",
       {{"content-length", "10"}, {"content-range", "bytes 31457270-31457279/" + size}, {"content-type", "audio/mpeg"}},
       {{31457270, 10}}},
      {"no part in the file", "GET", "Range: bytes=31457280-\r\n", "HTTP/1.1 416 Range Not Satisfiable",
       {{"content-length", "33"}, {"content-range", "bytes */" + size}, {"content-type", "application/json"}},
       {}, false, R"({"error":"range not satisfiable"})"},
      {"two parts", "GET", "Range: bytes=0-99,2097152-2097651\r\n", "HTTP/1.1 206 Partial Content", {},
       {{0, 100}, {2 * kMiB, 500}}, true},
      {"parts that overlap", "GET", "Range: bytes=0-,100-\r\n", "HTTP/1.1 200 OK",
       {{"content-length", size}, {"content-type", "audio/mpeg"}}, {{0, kFileSize}}},
      {"the origin's part", "GET", "Range: bytes=5-14\r\nOrigin: " + std::string(test::kWebApp) + "\r\n",
       "HTTP/1.1 206 Partial Content",
       {{"access-control-allow-origin", test::kWebApp},
        {"content-length", "10"},
        {"content-range", "bytes 5-14/" + size},
        {"content-type", "audio/mpeg"}},
       {{5, 10}}},
      {"a head", "HEAD", "", "HTTP/1.1 200 OK",
       {{"accept-ranges", "bytes"}, {"content-length", size}, {"content-type", "audio/mpeg"}}, {}},
      {"a head of a part", "HEAD", "Range: bytes=100-199\r\n", "HTTP/1.1 206 Partial Content",
       {{"accept-ranges", "bytes"},
        {"content-length", "100"},
        {"content-range", "bytes 100-199/" + size},
        {"content-type", "audio/mpeg"}},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    const long long read_before = bytes_read();
    ASSERT_TRUE(send_all(fd, ask(row.method, "/api/runs/range_run/audio/talk.mp3", row.extra)));
    const Head head = head_of(read_head(fd));
    const std::string body = read_rest(fd);
    const long long read = bytes_read() - read_before;
    ::close(fd);
    size_t answered = 0;
    std::string want_body = row.text_body;
    for (const Part& p : row.body) answered += p.length;
    if (!row.multipart) {
      for (const Part& p : row.body) want_body += bytes_at(p.from, p.length);
    }
    Head want{row.status, common};
    for (const auto& [k, v] : row.headers) want.headers[k] = v;
    if (row.multipart) {
      // The parts as the answer's boundary separates them, each with its type and range.
      const std::string type = head.headers.count("content-type") ? head.headers.at("content-type") : "";
      const std::string prefix = "multipart/byteranges; boundary=";
      ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
      const std::string boundary = type.substr(prefix.size());
      for (const Part& p : row.body)
        want_body += "--" + boundary + "\r\nContent-Type: audio/mpeg\r\nContent-Range: bytes " + std::to_string(p.from) +
                     "-" + std::to_string(p.from + p.length - 1) + "/" + size + "\r\n\r\n" +
                     bytes_at(p.from, p.length) + "\r\n";
      want_body += "--" + boundary + "--\r\n";
      want.headers["content-type"] = type;
      want.headers["content-length"] = std::to_string(want_body.size());
    }
    EXPECT_EQ(head, want);
    EXPECT_TRUE(body == want_body) << body.size() << " bytes, " << want_body.size() << " wanted" << (row.multipart ? "\n" + testing::PrintToString(body.substr(0, 200)) + "\n" + testing::PrintToString(body.substr(body.size() - 200)) : "");
    // What was read of files meanwhile: the parts answered, and this process's own look at its
    // figures (well under a kilobyte).
    EXPECT_GE(read, static_cast<long long>(answered));
    EXPECT_LT(read, static_cast<long long>(answered) + 4096);
  }
}

// A file cut short while its answer is sent: the client gets the file's bytes up to where the
// answer had come, then a reset, never a clean end that would pass the short answer as whole.
TEST_F(AudioStreamTest, AFileCutShortWhileItIsSentResetsTheConnection) {
  fs::path file;
  ASSERT_NO_FATAL_FAILURE(file = audio("cut_run", "talk.mp3"));
  const int fd = connect_to(port(), 4096);  // the answer waits on the server's side
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, ask("GET", "/api/runs/cut_run/audio/talk.mp3")));
  const Head head = head_of(read_head(fd));
  EXPECT_EQ(head.headers.count("content-length") ? head.headers.at("content-length") : "", std::to_string(kFileSize));
  fs::resize_file(file, kMiB);
  size_t got = 0;
  bool same = true;
  char buf[64 * 1024];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    for (ssize_t i = 0; i < n; ++i) same = same && buf[i] == byte_at(got + static_cast<size_t>(i));
    got += static_cast<size_t>(n);
  }
  const int err = errno;
  ::close(fd);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, ECONNRESET);
  EXPECT_LT(got, kFileSize);
  EXPECT_TRUE(same);
}

// With the loop held, a flood from another process fills every lane of the front: the main
// lane's answering threads and its waiting requests, the health lane's threads and its waiting
// requests, and the held connections; each lane refuses part of the flood, so each was full. The
// descriptors the front then holds leave the rest of the process at least the front's reserve
// under the open-file limit.
TEST_F(AudioStreamTest, WithEveryLaneFullTheRestOfTheProcessKeepsItsDescriptors) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const size_t limit = static_cast<size_t>(low.rlim_cur);
  int go[2], ready[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const size_t base = open_descriptors();

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  core::post_to_loop([released] { released.wait(); });

  // The flood's connections by kind: more requests of each lane than its threads and its queue
  // take, and more idle connections than the front holds.
  enum Kind { main_lane, health_lane, idle, kinds };
  const std::string asks[] = {ask("GET", "/api/queue"), ask("GET", "/api/health"), ""};
  const int counts[] = {400, 100, 1250};
  constexpr int kBatch = 250;  // idle connections at once: no more than the listener's queue holds
  std::vector<int> fds[kinds];
  for (int k = 0; k < kinds; ++k) fds[k].assign(static_cast<size_t>(counts[k]), -1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The flood, in steps the test paces: the requests of both lanes, then the idle connections
    // in batches; then what the front did with each. Only plain system calls after the fork.
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::close(go[1]);
    ::close(ready[0]);
    bool ok = true;
    auto open_some = [&](Kind k, int from, int to) {
      for (int i = from; i < to; ++i) {
        const int fd = connect_to(port());
        fds[k][static_cast<size_t>(i)] = fd;
        ok = ok && fd >= 0 && (k == idle || send_all(fd, asks[k]));
      }
    };
    char step;
    open_some(main_lane, 0, counts[main_lane]);
    open_some(health_lane, 0, counts[health_lane]);
    for (int from = 0; from < counts[idle]; from += kBatch) {
      (void)!::write(ready[1], ok ? "y" : "n", 1);
      if (::read(go[0], &step, 1) != 1) ::_exit(1);
      open_some(idle, from, std::min(from + kBatch, counts[idle]));
    }
    (void)!::write(ready[1], ok ? "y" : "n", 1);
    if (::read(go[0], &step, 1) != 1) ::_exit(1);
    // Refused: an answer came at once (the requests of a full lane), or the front closed it
    // (the oldest idle connections, beyond what it holds).
    int refused[kinds] = {0, 0, 0};
    for (int k = 0; k < kinds; ++k)
      for (int fd : fds[k]) {
        pollfd p{fd, POLLIN, 0};
        refused[k] += ::poll(&p, 1, 0) == 1;
      }
    (void)!::write(ready[1], refused, sizeof refused);
    (void)!::read(go[0], &step, 1);  // holds everything until the test lets go
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(ready[1]);
  const int steps = 1 + (counts[idle] + kBatch - 1) / kBatch;
  for (int step = 0; step < steps; ++step) {
    char mark = 0;
    ASSERT_EQ(::read(ready[0], &mark, 1), 1);
    EXPECT_EQ(mark, 'y') << "step " << step;
    ASSERT_TRUE(testkit::wait_until([&] { return front_caught_up(port()); }, 20s)) << "step " << step;
    ASSERT_EQ(::write(go[1], "g", 1), 1);
  }
  const size_t held = open_descriptors() - base;
  int refused[kinds] = {};
  ASSERT_EQ(::read(ready[0], refused, sizeof refused), static_cast<ssize_t>(sizeof refused));
  release.set_value();
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int k = 0; k < kinds; ++k) EXPECT_GT(refused[k], 0) << "kind " << k;
  EXPECT_LE(held, limit - http::kFrontReservedFds) << "of " << limit;
}

}  // namespace
}  // namespace zv::serve
