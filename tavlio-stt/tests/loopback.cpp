/*
 * Serves canned bytes over real loopback sockets, and offers a port where connecting hangs. A
 * LoopbackServer thread accepts a client, reads the request head, copies the answer for its path
 * and sends it whole, dripped or held open. The test's thread shares the answers and the request
 * list with it under one mutex, and stops it through an atomic flag. Sockets are non-blocking and
 * waits are short, so the loops keep looking at that flag.
 */
#include "loopback.h"

#include "testenv.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fixture {

namespace {

using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 and a port the system chose.
int listen_on_loopback(int backlog, int& port) {
  // The address keeps port 0, which asks the system for a free one; getsockname then reads back
  // which it chose. On failure the result is −1 and port is left alone.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Waits up to 50 ms for `events` on `fd`.
short wait_for(int fd, short events) {
  // A timeout and a poll error both give 0, so callers simply loop and check again whether to
  // stop. The result may also hold POLLHUP or POLLERR, which poll reports unasked.
  pollfd p{fd, events, 0};
  if (::poll(&p, 1, 50) <= 0) return 0;
  return p.revents;
}

} // namespace

Answer ok_answer(const std::string& body) {
  return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body,
          false};
}

LoopbackServer::LoopbackServer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
  fd_ = listen_on_loopback(8, port_);
  // Started last, once the descriptor and port are set. If listening failed there is no thread and
  // ok() is false.
  if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Flag, join, then close: closing earlier would leave the thread polling a descriptor number the
  // system may have given to something else.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string LoopbackServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::set_answer(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::vector<std::string> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool LoopbackServer::stopping() const { return stop_; }

void LoopbackServer::serve() {
  const auto end = Clock::now() + std::chrono::duration<double>(testenv::kHangSeconds);
  while (!stopping() && Clock::now() < end) {
    if (!(wait_for(fd_, POLLIN) & POLLIN)) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

void LoopbackServer::answer(int client) {
  const auto end = Clock::now() + std::chrono::duration<double>(testenv::kHangSeconds);
  auto live = [&] { return !stopping() && Clock::now() < end; };
  // The request's head; its body, if any, is of no interest.
  std::string request;
  while (live() && request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    if (!(wait_for(client, POLLIN) & (POLLIN | POLLHUP))) continue;
    char buffer[4096];
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    // Zero means the client closed before finishing its head: no answer, and the request is not
    // recorded.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    if (n > 0) request.append(buffer, size_t(n));
  }
  // "GET /path HTTP/1.1"
  const size_t first = request.find(' ');
  const size_t second = first == std::string::npos ? first : request.find(' ', first + 1);
  if (second == std::string::npos) return;
  const std::string path = request.substr(first + 1, second - first - 1);
  Answer reply;
  {
    // The lock covers only the copy, so set_answer need not wait for a slow or held reply and
    // affects later requests only. The path is recorded before any byte goes out, so a client that
    // has its answer finds its request in requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(path);
    auto it = answers_.find(path);
    reply = it != answers_.end()
                ? it->second
                : Answer{"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot found",
                         false};
  }
  size_t sent = 0;
  while (live() && sent < reply.bytes.size()) {
    if (!(wait_for(client, POLLOUT) & POLLOUT)) continue;
    const bool dripping = reply.drip.count() > 0 && sent >= reply.drip_from;
    if (dripping && sent > reply.drip_from) std::this_thread::sleep_for(reply.drip);
    // With 100 bytes, drip set and drip_from 40, the first sends stop at byte 40, then single
    // bytes follow, the first of them without a pause. Without drip all the rest is offered at
    // once; send may take less, and sent keeps count.
    const size_t size = dripping ? 1
                                 : (reply.drip.count() > 0 ? std::min(reply.drip_from, reply.bytes.size())
                                                           : reply.bytes.size()) -
                                       sent;
    // MSG_NOSIGNAL turns writing to a closed connection into an error; SIGPIPE would by default
    // end the test process.
    const ssize_t n = ::send(client, reply.bytes.data() + sent, size, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return; // the client has gone
    if (n > 0) sent += size_t(n);
  }
  // Held: read and drop until the client closes.
  while (reply.hold && live()) {
    if (!(wait_for(client, POLLIN) & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

Unanswered::Unanswered() {
  fd_ = listen_on_loopback(0, port_);
  if (fd_ < 0) return;
  // Connections that fill the queue; the system completes them without an
  // accept, and drops every later attempt's first packet.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so a connect that the full queue leaves pending does not stall the
    // constructor. The descriptors stay open until the destructor.
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c < 0) continue;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port_));
    (void)::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(c);
  }
}

Unanswered::~Unanswered() {
  for (int c : fillers_)
    ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

std::string Unanswered::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

} // namespace fixture
