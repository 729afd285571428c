// An HTTP server of a test's own on 127.0.0.1, answering each path with
// bytes the test chose, however wrong: a stall after the headers, a body cut
// short, an error page. It serves one connection at a time on a thread it
// joins, and stops by itself at the hang limit.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fixture {

struct Answer {
  std::string bytes; // status line, headers and body, sent as they are
  // Keep the connection open afterwards, sending nothing more, until the
  // client goes or the server stops.
  bool hold = false;
  // Past the first `drip_from` bytes, one byte every `drip` (when set): a
  // server that never quite stalls.
  std::chrono::milliseconds drip{0};
  size_t drip_from = 0;
};

// "HTTP/1.1 200 OK" with a Content-Length and the body, the connection closed after it.
Answer ok_answer(const std::string& body);

class LoopbackServer {
public:
  // Paths not listed get a 404.
  explicit LoopbackServer(std::map<std::string, Answer> answers);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  // http://127.0.0.1:PORT
  std::string origin() const;
  void set_answer(const std::string& path, Answer answer);
  // The paths asked for so far, in order.
  std::vector<std::string> requests() const;

private:
  void serve();
  void answer(int client);
  bool stopping() const;

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 that takes no new connection: its listening queue is
// full and nobody accepts, so a connection attempt waits until it gives up.
class Unanswered {
public:
  Unanswered();
  ~Unanswered();
  Unanswered(const Unanswered&) = delete;
  Unanswered& operator=(const Unanswered&) = delete;
  std::string origin() const;

private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

} // namespace fixture
