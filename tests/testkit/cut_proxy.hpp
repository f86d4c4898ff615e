// A loopback TCP proxy a row can cut: it passes every connection on to its target, byte for
// byte, until `cut`, which closes every connection it carries and refuses new ones (each is
// closed as soon as it is taken) until `mend`. A client pointed at `address()` sees its
// streams end as on a lost network, and finds the store again once the proxy is mended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::testkit {

class CutProxy {
 public:
  // `target` is "host:port" (an IPv4 address).
  explicit CutProxy(const std::string& target);
  ~CutProxy();
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  // "127.0.0.1:port" of the proxy.
  std::string address() const;
  // Closes every connection carried now and refuses new ones until `mend`.
  void cut();
  void mend();
  // Connections taken so far (cut or refused ones too).
  int accepted() const { return accepted_.load(); }

 private:
  struct Pair;
  void accept_loop();
  void pump(std::shared_ptr<Pair> p);

  std::string host_;
  int port_ = 0;
  int listen_fd_ = -1;
  int own_port_ = 0;
  std::atomic<bool> stopping_{false}, cut_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zv::testkit
