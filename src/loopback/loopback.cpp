/*
 * Catches one browser request on a loopback port and gives its full address to the caller.
 * listen() binds a port and parks the listener in held_, and wait() moves it out into a Wait, so
 * listen() must come first and one listener serves at most one wait. The Wait runs as a chain of
 * callbacks, from accept through read and answer to finish, with one deadline over the accept and
 * the read. It stays alive through the shared pointer that its callbacks hold. held_ is shared
 * between calls and guarded by mutex_.
 */
#include "loopback/loopback.hpp"

#include <utility>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "net/connection.hpp"

namespace qv::loopback {

const std::string_view closing_page =
    "<!doctype html><meta charset=utf-8><title>Quorel Vidor</title>"
    "<p style=\"font:16px system-ui;margin:3em\">You can close this tab and go back to Quorel Vidor.</p>";

namespace {

// True when a key in the query decodes to exactly "error", with or without a value. The target is
// a bare path and query, so a fixed origin is put in front to make it parse as a URL. For
// "/callback?state=1&error=denied" the first pair fails and the second answers true, while
// "/callback?my_error=1" answers false. A target that does not parse or has no query counts as no
// error.
bool names_error(std::string_view target) {
  auto parsed = url::Url::parse(fmt::format("http://127.0.0.1{}", target));
  if (!parsed || !parsed.value().query()) return false;
  std::string_view query = *parsed.value().query();
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The key is cut out before it is decoded, so an escaped '&' or '=' inside it cannot split the
    // pair in the wrong place.
    if (url::form_decode_component(pair.substr(0, pair.find('='))) == "error") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

// The destination when it may receive the browser: https, the account host
// by name, nothing but a path.
std::optional<std::string> redirect_target(std::string_view destination, std::string_view account_host) {
  auto parsed = url::Url::parse(destination);
  if (!parsed) return std::nullopt;
  const url::Url& u = parsed.value();
  // The host must equal the account host as a whole: a subdomain of it fails, and so does an IP
  // address.
  if (u.scheme() != "https" || u.host_kind() != url::HostKind::Domain || u.host() != account_host) return std::nullopt;
  if (u.query() || u.fragment() || u.has_credentials() || u.port()) return std::nullopt;
  // The parsed address is written out again instead of passing on the caller's text, so the
  // Location header carries what the checks above looked at.
  return u.serialize();
}

constexpr std::string_view common_headers =
    "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n";

}  // namespace

std::string loopback_reply(std::string_view target, std::string_view connected, std::string_view connect_failed,
                           std::string_view account_host) {
  std::string_view destination = names_error(target) ? connect_failed : connected;
  if (auto location = redirect_target(destination, account_host)) {
    // common_headers ends with its own CRLF, so the CRLF after it makes the empty line that ends
    // the head.
    return fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n{}\r\n", *location, common_headers);
  }
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n{}\r\n{}",
                     closing_page.size(), common_headers, closing_page);
}

std::string loopback_reply(std::string_view target, std::string_view connected, std::string_view connect_failed) {
  return loopback_reply(target, connected, connect_failed, build::account_host);
}

Loopback::Loopback(asio::io_context& io, Limits limits) : io_(io), limits_(limits) {}

Loopback::~Loopback() {
  std::lock_guard lock(mutex_);
  if (held_) held_->close();
}

// Port 0 lets the system pick a free port. The new listener is bound before the old one is
// touched, so a failed bind leaves an earlier listener in place for wait().
AppResult<std::uint16_t> Loopback::listen() {
  auto bound = net::Listener::bind_loopback(io_, 0);
  if (!bound) return err(AppError::io(bound.error()));
  std::shared_ptr<net::Listener> listener = std::move(bound).value();
  std::uint16_t port = listener->port();
  std::shared_ptr<net::Listener> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(held_, std::move(listener));
  }
  // The old listener is closed after the lock is released, which keeps the lock to the swap alone.
  if (old) old->close();
  return port;
}

namespace {

// One wait. The accept's callback runs on the listener's strand and every
// later one on the connection's, one after the other, so they never race.
struct Wait : std::enable_shared_from_this<Wait> {
  std::shared_ptr<net::Listener> listener;
  std::size_t read_size = 0;
  std::string connected, connect_failed;
  Loopback::Done done;
  net::Clock::time_point deadline;

  // Each path through the wait ends here, and ends here once, which is what keeps `done` to a
  // single call. The listener is closed before the outcome is handed over.
  void finish(AppResult<std::string> outcome) {
    listener->close();
    done(std::move(outcome));
  }

  void start() {
    auto self = shared_from_this();
    // The deadline bounds the accept and the read alike: a connection that
    // sends nothing must not hold the command.
    listener->accept(
        [self](net::Listener::Accepted a) {
          if (!a) {
            if (a.error() == std::error_code(asio::error::timed_out))
              return self->finish(err(AppError::message("sign-in timed out")));
            return self->finish(err(AppError::io(a.error())));
          }
          self->read(std::move(a).value());
        },
        deadline);
  }

  void read(std::shared_ptr<net::Connection> c) {
    auto self = shared_from_this();
    // The read gets what the accept left of the deadline: of 300 s, a browser that connects after
    // 290 s has 10 s to send its request.
    c->limit_overall(deadline - net::Clock::now());
    c->read_once(read_size, [self, c](net::ReadResult<std::string> r) {
      if (!r) {
        c->close();
        if (r.error().error == net::ReadError::TimedOut) return self->finish(err(AppError::message("sign-in timed out")));
        return self->finish(err(AppError::io(r.error().system)));
      }
      self->answer(c, *r);
    });
  }

  void answer(const std::shared_ptr<net::Connection>& c, std::string_view request) {
    std::string_view line = request.substr(0, request.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto target = net::get_target(line);
    if (!target) {
      c->close();
      return finish(err(AppError::message("not a sign-in callback")));
    }
    std::string address = json::valid_utf8(fmt::format("http://127.0.0.1:{}{}", listener->port(), *target));
    auto self = shared_from_this();
    // A browser that went away still leaves the app its address.
    c->answer(loopback_reply(*target, connected, connect_failed),
              [self, address = std::move(address)]() mutable { self->finish(std::move(address)); });
  }
};

}  // namespace

void Loopback::wait(std::string connected, std::string connect_failed, Done done) {
  std::shared_ptr<net::Listener> listener;
  {
    std::lock_guard lock(mutex_);
    // The move leaves held_ null, so a second wait without a new listen() is told "not listening",
    // and neither the destructor nor a later listen() closes the listener under a running wait.
    listener = std::move(held_);
  }
  if (!listener) {
    done(err(AppError::message("not listening")));
    return;
  }
  auto w = std::make_shared<Wait>();
  w->listener = std::move(listener);
  w->read_size = limits_.read_size;
  w->connected = std::move(connected);
  w->connect_failed = std::move(connect_failed);
  w->done = std::move(done);
  // The time counts from this call, not from listen().
  w->deadline = net::Clock::now() + limits_.deadline;
  w->start();
}

// Both handlers keep a reference to `loopback`, so it must outlive the registry they are added to.
ipc::Handlers handlers(Loopback& loopback) {
  return {
      ipc::handler("loopback_listen", ipc::RunKind::Task,
                   [&loopback](const ipc::Args&) -> ipc::Outcome {
                     auto port = loopback.listen();
                     if (!port) return err(ipc::to_invoke_error(port.error()));
                     return ipc::Json{{"port", port.value()}};
                   }),
      ipc::async_handler("loopback_wait", ipc::RunKind::Task,
                         [&loopback](const ipc::Args& args, ipc::Reply reply) {
                           // Both arguments are decoded before wait() takes the listener, so a bad
                           // argument leaves it in place for another call.
                           auto connected = args.text("connected");
                           if (!connected) return reply(err(connected.error()));
                           auto connect_failed = args.text("connectFailed");
                           if (!connect_failed) return reply(err(connect_failed.error()));
                           loopback.wait(std::move(connected).value(), std::move(connect_failed).value(),
                                         [reply](AppResult<std::string> r) {
                                           if (!r) return reply(err(ipc::to_invoke_error(r.error())));
                                           reply(ipc::Json(std::move(r).value()));
                                         });
                         }),
  };
}

}  // namespace qv::loopback
