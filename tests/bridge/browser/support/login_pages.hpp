// A loopback HTTP server for login pages: GET answers the page set for the
// path, every request is recorded, and a POST to /session is sent on to /home.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::bridge::browser::testing {

// One thread accepts, and each connection gets a thread of its own. `requests_` and `open_` are
// shared between them and the test, so they are used under `mutex_`; `pages_` needs no lock
// because it does not change after construction. `connections_` belongs to the accepting thread
// until that one is joined.
class LoginPages {
 public:
  explicit LoginPages(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    // The port was left at 0, so the system chose one; this reads it back for url().
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listener and the other members at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoginPages() {
    // The order matters. Shutting the listener down wakes accept(), and once that thread is joined
    // no connection can be added. Only then are the open sockets shut down, which wakes threads
    // still in recv(). The lock is dropped before the joins, since each connection thread needs it
    // to finish.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // "METHOD target" and, for a POST, "\n" and the body.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> posts() {
    std::vector<std::string> out;
    for (auto& r : requests())
      if (r.starts_with("POST ")) out.push_back(r);
    return out;
  }

 private:
  void serve() {
    while (!stopping_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // An unused connection gives up after two seconds without data.
      timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      // A browser opens spare connections it may never use, so each has its own thread.
      {
        std::lock_guard lock(mutex_);
        open_.push_back(fd);
      }
      connections_.emplace_back([this, fd] {
        answer(fd);
        // The lock covers the close as well. Otherwise the destructor could shut down a descriptor
        // number that was already closed and given to something else.
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        ::close(fd);
      });
    }
  }
  void answer(int fd) {
    std::string got;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
      auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    // The name, colon and space are 16 characters, which is the offset added below. A match past
    // the end of the head is body text and does not count.
    auto cl = got.find("Content-Length: ");
    if (cl == std::string::npos) cl = got.find("content-length: ");
    if (cl != std::string::npos && cl < head_end) length = std::stoul(got.substr(cl + 16));
    // The 4 is the blank line after the head. If the sender stops early, what did arrive is still
    // recorded.
    while (got.size() < head_end + 4 + length) {
      auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    auto line_end = got.find("\r\n");
    std::string line = got.substr(0, line_end);
    std::string method = line.substr(0, line.find(' '));
    // For `GET /code?pw=x HTTP/1.1` the method is 3 long and the last space is at 14, so the
    // target is the 14 - 3 - 1 = 10 characters from position 4.
    std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    {
      // Recorded before the reply is sent, so a page that the browser has received is already in
      // the list.
      std::lock_guard lock(mutex_);
      requests_.push_back(method + " " + target + (method == "POST" ? "\n" + got.substr(head_end + 4) : ""));
    }
    std::string reply;
    // The path of the POST is not looked at, only whether /home exists. A 303 makes the browser
    // fetch /home with GET. Other requests look up their page without the query, so `/code?pw=x`
    // finds `/code`.
    if (method == "POST" && pages_.count("/home")) {
      reply = "HTTP/1.1 303 See Other\r\nLocation: /home\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (auto page = pages_.find(target.substr(0, target.find('?'))); page != pages_.end()) {
      reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
              "Content-Length: " + std::to_string(page->second.size()) + "\r\nConnection: close\r\n\r\n" + page->second;
    } else {
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  std::map<std::string, std::string> pages_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace qv::bridge::browser::testing
