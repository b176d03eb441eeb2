// An io_context with worker threads of its own, as the app's runtime has,
// and a plain client socket that sends bytes in pieces.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace qv::net::testing {

class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A peer that writes each piece after a pause and then reads to the end.
struct Piece {
  std::string bytes;
  std::chrono::milliseconds pause_before{0};
};

inline std::optional<std::string> send_pieces(std::uint16_t port, const std::vector<Piece>& pieces,
                                              bool half_close = false) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return std::nullopt;
  for (const Piece& p : pieces) {
    if (p.pause_before.count() > 0) std::this_thread::sleep_for(p.pause_before);
    asio::write(s, asio::buffer(p.bytes), ec);
    if (ec) break;
  }
  if (half_close) s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string answer;
  asio::read(s, asio::dynamic_buffer(answer), ec);
  return answer;
}

// Whether something accepts connections on the port; the connection is
// closed again at once.
inline bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

}  // namespace qv::net::testing
