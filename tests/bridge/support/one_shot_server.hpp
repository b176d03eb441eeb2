// A loopback HTTP server for transport tests: accepts connections, records
// each raw request and answers with the test's bytes (or stays silent).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

namespace qv::bridge::testing {

class OneShotServer {
 public:
  // `reply` is sent as is after the request head and body were read; an
  // empty reply keeps the connection open and silent until the test ends.
  explicit OneShotServer(std::string reply)
      : reply_(std::move(reply)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OneShotServer() {
    io_.stop();
    thread_.join();
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Peer {
    explicit Peer(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    std::string request;
    char buffer[4096];
  };

  // The head and as many body bytes as its Content-Length names.
  static bool complete(const std::string& req) {
    auto head_end = req.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::size_t len = 0;
    auto cl = req.find("Content-Length: ");
    if (cl != std::string::npos && cl < head_end) len = std::stoul(req.substr(cl + 16));
    return req.size() >= head_end + 4 + len;
  }

  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      read(std::make_shared<Peer>(std::move(s)));
      accept();
    });
  }

  void read(std::shared_ptr<Peer> p) {
    p->socket.async_read_some(asio::buffer(p->buffer), [this, p](std::error_code ec, std::size_t n) {
      if (!ec) p->request.append(p->buffer, n);
      if (!ec && !complete(p->request)) return read(p);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(p->request);
      }
      if (reply_.empty()) {
        silent_.push_back(p);
        return;
      }
      asio::async_write(p->socket, asio::buffer(reply_), [p](std::error_code, std::size_t) {});
    });
  }

  std::string reply_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::shared_ptr<Peer>> silent_;  // held open until the test ends
  std::thread thread_;
};

inline std::string http_reply(const std::string& status_line, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace qv::bridge::testing
