// Local HTTP/1.1 servers on standalone Asio: a loopback listener and the
// connections it accepts, with bounded reads and time limits. Nothing here
// parks a thread: every read, write and wait is asynchronous, and every
// callback runs on the connection's own strand (the listener's for accepts),
// so a connection's handlers never race each other.
//
// A server picks the reads its protocol needs:
//   - read_head, then read_body: the strict request of http_head.hpp with a
//     Content-Length body (the agent channel);
//   - read_line or read_once: the lenient first line of a browser's sign-in
//     redirect, as the two sign-in listeners read it;
// and ends the exchange with `answer` (or `close` for no answer at all).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "common/result.hpp"
#include "net/http_head.hpp"

namespace qv::net {

using Clock = std::chrono::steady_clock;

struct ReadLimits {
  std::size_t chunk = 4096;        // the most one read takes
  std::size_t head_max = 16384;    // refused past this many bytes without the end of the head
  std::uint64_t body_max = 65536;  // a larger declared length is refused before any of it is read
};

struct Failure {
  ReadError error = ReadError::Failed;
  std::error_code system;  // set for ReadError::Failed
};

template <class T>
using ReadResult = Result<T, Failure>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The strand this connection's callbacks run on.
  using Executor = asio::any_io_executor;

  explicit Connection(asio::ip::tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The peer's address, when the system still knows it.
  std::optional<asio::ip::tcp::endpoint> peer() const;
  // 127.0.0.0/8, ::1, or an IPv4 loopback address mapped into IPv6.
  bool peer_is_loopback() const;

  // Limits on reading, from the moment they are set: every pending and later
  // read ends with ReadError::TimedOut once `overall` has passed, or once no
  // byte has arrived for `quiet`. They bound reading only: work between the
  // last read and `answer` (routing, a wait for the person) is not cut short. Call them from the connection's strand
  // (any callback of this connection) or before the first read.
  void limit_overall(Clock::duration overall);
  void limit_quiet(Clock::duration quiet);

  // One read of at most `max` bytes: what it returns ("" when the peer has
  // closed) is all the caller gets.
  void read_once(std::size_t max, std::function<void(ReadResult<std::string>)> done);

  // Reads at most `chunk` bytes at a time until the bytes read contain
  // "\r\n", the peer closes or `max` bytes are held, and answers them all.
  void read_line(std::size_t chunk, std::size_t max, std::function<void(ReadResult<std::string>)> done);

  // Reads a request head in reads of at most `limits.chunk` bytes and parses
  // it (http_head.hpp). Bytes after the head are kept for read_body. The end
  // of the head is looked for before its size is judged, so a head whose end
  // came in the read that crossed the limit is still read.
  void read_head(const ReadLimits& limits, std::function<void(ReadResult<RequestHead>)> done);

  // Reads a body of exactly `length` bytes, starting with those that came
  // after the head. Above `limits.body_max` it is refused unread; more bytes
  // than `length`, also in the read that completes it, are BodyTooLong.
  void read_body(std::uint64_t length, const ReadLimits& limits, std::function<void(ReadResult<std::string>)> done);

  // Writes `bytes` in full, shuts down the sending side and calls `done`
  // (a peer that went away is no error). Then, so that the peer reads the
  // answer rather than a reset, what it still sends is read and dropped for
  // at most a second or 64 KiB before the socket closes.
  void answer(std::string bytes, std::function<void()> done = {});

  // Closes at once, with no answer. Pending reads end as Failed.
  void close();

  Executor get_executor() { return socket_.get_executor(); }

 private:
  void read_chunk(std::size_t max, std::function<void(ReadResult<std::size_t>)> then);
  void arm_quiet();
  void step_head(ReadLimits limits, std::function<void(ReadResult<RequestHead>)> done);
  void step_body(std::uint64_t length, ReadLimits limits, std::function<void(ReadResult<std::string>)> done);
  void step_line(std::size_t chunk, std::size_t max, std::function<void(ReadResult<std::string>)> done);
  void linger(std::size_t left);
  Failure failure_of(std::error_code ec) const;
  void stop_timers();

  asio::ip::tcp::socket socket_;
  asio::steady_timer overall_timer_;
  asio::steady_timer quiet_timer_;
  std::optional<Clock::duration> quiet_;
  unsigned quiet_generation_ = 0;
  unsigned overall_generation_ = 0;
  bool timed_out_ = false;
  std::string buffer_;     // read and not yet handed out
  std::size_t searched_ = 0;  // how far buffer_ has been searched for the end of the head
  std::string chunk_;
  std::string out_;
};

// A TCP listener on 127.0.0.1. Each accepted connection gets its own strand.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds 127.0.0.1:port (0: a port the system picks) and listens. The
  // address may be reused while an earlier listener's connections linger
  // (TIME_WAIT), so a registered redirect port can be bound again at once.
  static Result<std::shared_ptr<Listener>, std::error_code> bind_loopback(asio::io_context& io, std::uint16_t port);

  std::uint16_t port() const { return port_; }

  // Accepts one connection; `done` runs on the listener's strand. With
  // `until`, an accept still waiting then ends with asio::error::timed_out.
  using Accepted = Result<std::shared_ptr<Connection>, std::error_code>;
  void accept(std::function<void(Accepted)> done, std::optional<Clock::time_point> until = std::nullopt);

  // Accepts until closed or an accept fails (`failed` then gets the error).
  // A peer that is not on a loopback address is closed unanswered; every
  // other connection goes to `serve`, and the next accept starts at once.
  void serve(std::function<void(std::shared_ptr<Connection>)> serve, std::function<void(std::error_code)> failed = {});

  // Stops accepting and frees the port before it returns; a pending accept
  // ends with operation_aborted. Safe from any thread.
  void close();

  explicit Listener(asio::io_context& io);

 private:
  asio::io_context& io_;
  // Every call on the acceptor and its timer, so close() may come from any thread.
  std::mutex mutex_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer accept_timer_;
  std::uint16_t port_ = 0;
};

}  // namespace qv::net
