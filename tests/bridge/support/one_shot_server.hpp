// A loopback HTTP server for transport tests: accepts connections, records
// each raw request and answers with the test's bytes (or stays silent).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_socket.hpp"

namespace qv::bridge::testing {

class OneShotServer {
 public:
  // `reply` is sent as is after the request head and body were read; an
  // empty reply keeps the connection open and silent until the test ends.
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    auto l = platform::listen_loopback(0);
    listener_ = std::move(*l);
    port_ = *listener_->port();
    listener_->set_nonblocking();
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    stop_ = true;
    thread_.join();
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      auto a = listener_->accept();
      if (a.kind != platform::Accepted::Kind::Connection) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      a.connection->set_blocking_with_timeout(std::chrono::seconds(1));
      std::string req;
      char buf[4096];
      std::size_t need = std::string::npos;
      while (!stop_) {
        auto n = a.connection->read(buf, sizeof buf);
        if (!n) continue;  // the read timeout: look at stop_ again
        if (*n == 0) break;
        req.append(buf, *n);
        auto head_end = req.find("\r\n\r\n");
        if (head_end != std::string::npos && need == std::string::npos) {
          std::size_t len = 0;
          auto cl = req.find("Content-Length: ");
          if (cl != std::string::npos && cl < head_end) len = std::stoul(req.substr(cl + 16));
          need = head_end + 4 + len;
        }
        if (need != std::string::npos && req.size() >= need) break;
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      if (reply_.empty()) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
      }
      (void)a.connection->send_all(reply_);
    }
  }

  std::string reply_;
  std::unique_ptr<platform::TcpListener> listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

inline std::string http_reply(const std::string& status_line, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace qv::bridge::testing
