/*
 * Incoming bytes gather in one buffer. The line, head and body readers loop over read_chunk and
 * test that buffer before each read, so bytes left by one read can satisfy the next without
 * touching the socket. Two timers bound reading: when one expires it sets a shared flag and
 * cancels the socket, and the flag makes this and later reads report a timeout. Sending an answer
 * stops both timers, then uses the overall one again for a short drain before the close. The
 * listener accepts one connection at a time and gives each its own strand.
 */
#include "net/connection.hpp"

#include <algorithm>
#include <utility>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

namespace qv::net {

using asio::ip::tcp;

namespace {

constexpr auto linger_time = std::chrono::seconds(1);
constexpr std::size_t linger_bytes = 64 * 1024;

template <class T>
ReadResult<T> failed(ReadError e) {
  return err(Failure{e, {}});
}

}  // namespace

// The timers take their executor from socket_, since the parameter has been moved from by then.
// This relies on socket_ being declared before them.
Connection::Connection(tcp::socket socket)
    : socket_(std::move(socket)), overall_timer_(socket_.get_executor()), quiet_timer_(socket_.get_executor()) {}

Connection::~Connection() = default;

std::optional<tcp::endpoint> Connection::peer() const {
  std::error_code ec;
  auto where = socket_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return where;
}

bool Connection::peer_is_loopback() const {
  auto where = peer();
  // An unknown peer counts as not loopback, so Listener::serve closes it unanswered.
  if (!where) return false;
  const asio::ip::address& a = where->address();
  if (a.is_v4()) return a.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

void Connection::limit_overall(Clock::duration overall) {
  // Held weakly, so a long limit doesn't keep a finished connection alive until it expires.
  std::weak_ptr<Connection> weak = weak_from_this();
  unsigned generation = ++overall_generation_;
  overall_timer_.expires_after(overall);
  overall_timer_.async_wait([weak, generation](std::error_code ec) {
    auto self = weak.lock();
    // A limit replaced or stopped may still be queued as expired.
    if (ec || !self || generation != self->overall_generation_) return;
    // The flag stays set, so a limit that passes between two reads still ends the next one.
    self->timed_out_ = true;
    std::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Connection::limit_quiet(Clock::duration quiet) { quiet_ = quiet; }

// Restarts the quiet wait for each read_chunk. With a quiet limit of 5 seconds, a peer that sends
// something every 4 never trips it.
void Connection::arm_quiet() {
  if (!quiet_) return;
  unsigned generation = ++quiet_generation_;
  std::weak_ptr<Connection> weak = weak_from_this();
  quiet_timer_.expires_after(*quiet_);
  quiet_timer_.async_wait([weak, generation](std::error_code ec) {
    auto self = weak.lock();
    // A wait replaced by a later read's may still be queued as expired.
    if (ec || !self || generation != self->quiet_generation_) return;
    self->timed_out_ = true;
    std::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void Connection::stop_timers() {
  // Cancelling can't recall a handler that is already queued; the new numbers make such a handler
  // return without effect.
  ++quiet_generation_;
  ++overall_generation_;
  overall_timer_.cancel();
  quiet_timer_.cancel();
}

Failure Connection::failure_of(std::error_code ec) const {
  if (timed_out_) return Failure{ReadError::TimedOut, {}};
  if (ec == asio::error::eof) return Failure{ReadError::Closed, {}};
  return Failure{ReadError::Failed, ec};
}

// Appends one read to buffer_ and passes on only the count. chunk_ is the target of the pending
// read, so a second read must not start before `then` is called.
void Connection::read_chunk(std::size_t max, std::function<void(ReadResult<std::size_t>)> then) {
  if (timed_out_) return then(failed<std::size_t>(ReadError::TimedOut));
  chunk_.resize(max);
  arm_quiet();
  auto self = shared_from_this();
  socket_.async_read_some(asio::buffer(chunk_), [self, then = std::move(then)](std::error_code ec, std::size_t n) {
    // Retires the quiet wait without cancelling it: its handler will find an outdated number. Time
    // spent between reads therefore doesn't count as quiet.
    ++self->quiet_generation_;
    if (self->timed_out_) return then(failed<std::size_t>(ReadError::TimedOut));
    if (ec) return then(err(self->failure_of(ec)));
    self->buffer_.append(self->chunk_.data(), n);
    then(n);
  });
}

void Connection::read_once(std::size_t max, std::function<void(ReadResult<std::string>)> done) {
  auto self = shared_from_this();
  read_chunk(max, [self, done = std::move(done)](ReadResult<std::size_t> r) {
    if (!r && r.error().error != ReadError::Closed) return done(err(r.error()));
    done(std::exchange(self->buffer_, {}));
  });
}

void Connection::read_line(std::size_t chunk, std::size_t max, std::function<void(ReadResult<std::string>)> done) {
  step_line(chunk, max, std::move(done));
}

void Connection::step_line(std::size_t chunk, std::size_t max, std::function<void(ReadResult<std::string>)> done) {
  // The whole buffer is searched again on each pass, so a CR LF split between two reads is found.
  if (buffer_.find("\r\n") != std::string::npos || buffer_.size() >= max) return done(std::exchange(buffer_, {}));
  auto self = shared_from_this();
  // The buffer is below max here, so the subtraction can't wrap. With max 8192, chunk 4096 and
  // 6000 bytes held, this asks for 2192.
  read_chunk(std::min(chunk, max - buffer_.size()), [self, chunk, max, done = std::move(done)](ReadResult<std::size_t> r) {
    if (!r) {
      if (r.error().error == ReadError::Closed) return done(std::exchange(self->buffer_, {}));
      return done(err(r.error()));
    }
    self->step_line(chunk, max, done);
  });
}

void Connection::read_head(const ReadLimits& limits, std::function<void(ReadResult<RequestHead>)> done) {
  step_head(limits, std::move(done));
}

void Connection::step_head(ReadLimits limits, std::function<void(ReadResult<RequestHead>)> done) {
  if (auto end = head_end(buffer_, searched_)) {
    std::string head = buffer_.substr(0, *end);
    buffer_.erase(0, *end);
    // The count referred to the head just cut off; what remains in buffer_ is the start of the
    // body.
    searched_ = 0;
    auto parsed = parse_request_head(head);
    if (!parsed) return done(failed<RequestHead>(parsed.error()));
    return done(std::move(parsed).value());
  }
  searched_ = buffer_.size();
  // A head of exactly head_max bytes without an end gets one more read, so the buffer holds at
  // most head_max plus one chunk: 20480 bytes with the defaults.
  if (buffer_.size() > limits.head_max) return done(failed<RequestHead>(ReadError::HeadTooLarge));
  auto self = shared_from_this();
  read_chunk(limits.chunk, [self, limits, done = std::move(done)](ReadResult<std::size_t> r) {
    if (!r) return done(err(r.error()));
    self->step_head(limits, done);
  });
}

void Connection::read_body(std::uint64_t length, const ReadLimits& limits,
                           std::function<void(ReadResult<std::string>)> done) {
  if (length > limits.body_max) return done(failed<std::string>(ReadError::BodyTooLarge));
  step_body(length, limits, std::move(done));
}

void Connection::step_body(std::uint64_t length, ReadLimits limits, std::function<void(ReadResult<std::string>)> done) {
  if (buffer_.size() > length) return done(failed<std::string>(ReadError::BodyTooLong));
  if (buffer_.size() == length) return done(std::exchange(buffer_, {}));
  auto self = shared_from_this();
  // Asks for a full chunk, not just the remainder, so that surplus shows. With length 10 and 6
  // bytes held, a read of 5 makes 11 and ends as BodyTooLong.
  read_chunk(limits.chunk, [self, length, limits, done = std::move(done)](ReadResult<std::size_t> r) {
    if (!r) return done(err(r.error()));
    self->step_body(length, limits, done);
  });
}

void Connection::answer(std::string bytes, std::function<void()> done) {
  // A limit expiring now would cancel the write too, as cancel ends every pending operation on the
  // socket.
  stop_timers();
  // The write borrows its buffer until it completes, so the bytes live in the connection.
  out_ = std::move(bytes);
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(out_), [self, done = std::move(done)](std::error_code, std::size_t) {
    std::error_code ignored;
    self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (done) done();
    // Closing with unread input would reset the connection, and the peer
    // could lose the answer it has not read yet.
    self->timed_out_ = false;
    // The flag had to be cleared first: after a read that timed out, linger would otherwise close
    // at once.
    self->limit_overall(linger_time);
    self->linger(linger_bytes);
  });
}

// Counts the allowance down by what arrives, and reads past buffer_ and the quiet timer. The
// peer's close arrives as an error and ends the drain early.
void Connection::linger(std::size_t left) {
  if (left == 0 || timed_out_) return close();
  chunk_.resize(std::min<std::size_t>(4096, left));
  auto self = shared_from_this();
  socket_.async_read_some(asio::buffer(chunk_), [self, left](std::error_code ec, std::size_t n) {
    if (ec) return self->close();
    self->linger(left - std::min(left, n));
  });
}

void Connection::close() {
  // Done before the socket closes, so that a late limit can't turn the aborted reads into
  // TimedOut.
  stop_timers();
  std::error_code ignored;
  socket_.close(ignored);
}

Listener::Listener(asio::io_context& io)
    : io_(io), acceptor_(asio::make_strand(io)), accept_timer_(acceptor_.get_executor()) {}

Result<std::shared_ptr<Listener>, std::error_code> Listener::bind_loopback(asio::io_context& io, std::uint16_t port) {
  auto listener = std::make_shared<Listener>(io);
  tcp::acceptor& a = listener->acceptor_;
  tcp::endpoint where(asio::ip::address_v4::loopback(), port);
  std::error_code ec;
  a.open(where.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(where, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  // Read back from the socket, because port 0 leaves the choice to the system.
  if (!ec) listener->port_ = a.local_endpoint(ec).port();
  if (ec) return err(ec);
  return listener;
}

void Listener::accept(std::function<void(Accepted)> done, std::optional<Clock::time_point> until) {
  auto self = shared_from_this();
  asio::dispatch(acceptor_.get_executor(), [self, done = std::move(done), until]() mutable {
    // Shared by the timer and the accept handler of one call. Both run on the listener's strand,
    // so the fields need no lock.
    struct Attempt {
      bool finished = false;
      bool timed_out = false;
    };
    auto attempt = std::make_shared<Attempt>();
    // Held from the open check until the accept has started: a close() on another thread comes
    // either before the check or after there is an accept to abort.
    std::unique_lock lock(self->mutex_);
    if (!self->acceptor_.is_open()) {
      // `done` may call back into this listener, and the mutex isn't recursive.
      lock.unlock();
      return done(err(std::error_code(asio::error::operation_aborted)));
    }
    if (until) {
      self->accept_timer_.expires_at(*until);
      self->accept_timer_.async_wait([self, attempt](std::error_code ec) {
        // A timer already queued when its accept completed must not cancel the accept that
        // follows.
        if (ec || attempt->finished) return;
        attempt->timed_out = true;
        std::lock_guard lock(self->mutex_);
        std::error_code ignored;
        self->acceptor_.cancel(ignored);
      });
    }
    self->acceptor_.async_accept(asio::make_strand(self->io_),
                                 [self, attempt, done = std::move(done)](std::error_code ec, tcp::socket socket) {
                                   attempt->finished = true;
                                   {
                                     std::lock_guard lock(self->mutex_);
                                     self->accept_timer_.cancel();
                                   }
                                   // Comes before the error check, since the timer's cancel shows
                                   // up as operation_aborted. A connection accepted just as time
                                   // ran out is dropped with its socket.
                                   if (attempt->timed_out) return done(err(std::error_code(asio::error::timed_out)));
                                   if (ec) return done(err(ec));
                                   done(std::make_shared<Connection>(std::move(socket)));
                                 });
  });
}

void Listener::serve(std::function<void(std::shared_ptr<Connection>)> serve, std::function<void(std::error_code)> failed) {
  auto self = shared_from_this();
  accept([self, serve = std::move(serve), failed = std::move(failed)](Accepted a) mutable {
    if (!a) {
      if (failed) failed(a.error());
      return;
    }
    std::shared_ptr<Connection> c = std::move(a).value();
    if (c->peer_is_loopback()) {
      // This callback runs on the listener's strand; posting moves the work to the connection's
      // own.
      asio::post(c->get_executor(), [serve, c] { serve(c); });
    } else {
      asio::post(c->get_executor(), [c] { c->close(); });
    }
    self->serve(std::move(serve), std::move(failed));
  });
}

void Listener::close() {
  std::lock_guard lock(mutex_);
  std::error_code ignored;
  accept_timer_.cancel();
  acceptor_.close(ignored);
}

}  // namespace qv::net
