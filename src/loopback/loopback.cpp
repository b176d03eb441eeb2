#include "loopback/loopback.hpp"

#include <array>
#include <utility>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "build_settings.hpp"
#include "common/json.hpp"
#include "common/url.hpp"

namespace qv::loopback {

using asio::ip::tcp;

const std::string_view closing_page =
    "<!doctype html><meta charset=utf-8><title>Quorel Vidor</title>"
    "<p style=\"font:16px system-ui;margin:3em\">You can close this tab and go back to Quorel Vidor.</p>";

namespace {

bool names_error(std::string_view target) {
  auto parsed = url::Url::parse(fmt::format("http://127.0.0.1{}", target));
  if (!parsed || !parsed.value().query()) return false;
  std::string_view query = *parsed.value().query();
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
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
  if (u.scheme() != "https" || u.host_kind() != url::HostKind::Domain || u.host() != account_host) return std::nullopt;
  if (u.query() || u.fragment() || u.has_credentials() || u.port()) return std::nullopt;
  return u.serialize();
}

constexpr std::string_view common_headers =
    "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n";

}  // namespace

std::string loopback_reply(std::string_view target, std::string_view connected, std::string_view connect_failed,
                           std::string_view account_host) {
  std::string_view destination = names_error(target) ? connect_failed : connected;
  if (auto location = redirect_target(destination, account_host)) {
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
  if (held_) {
    std::error_code ignored;
    held_->close(ignored);
  }
}

AppResult<std::uint16_t> Loopback::listen() {
  auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(io_));
  std::error_code ec;
  tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  acceptor->open(where.protocol(), ec);
  if (!ec) acceptor->bind(where, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err(AppError::io(ec));
  auto port = acceptor->local_endpoint(ec).port();
  if (ec) return err(AppError::io(ec));
  std::unique_ptr<tcp::acceptor> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(held_, std::move(acceptor));
  }
  if (old) {
    std::error_code ignored;
    old->close(ignored);
  }
  return port;
}

namespace {

// One wait: every handler runs on the listener's strand, so the deadline and
// the browser's request never race.
struct Wait : std::enable_shared_from_this<Wait> {
  Wait(std::unique_ptr<tcp::acceptor> a, std::size_t read_size, std::string ok, std::string failed, Loopback::Done d)
      : acceptor(std::move(a)), socket(acceptor->get_executor()), timer(acceptor->get_executor()),
        buffer(read_size), connected(std::move(ok)), connect_failed(std::move(failed)), done(std::move(d)) {}

  std::unique_ptr<tcp::acceptor> acceptor;
  tcp::socket socket;
  asio::steady_timer timer;
  std::vector<char> buffer;
  std::string connected, connect_failed, reply;
  Loopback::Done done;
  std::uint16_t port = 0;
  bool finished = false;

  void finish(AppResult<std::string> outcome) {
    if (finished) return;
    finished = true;
    std::error_code ignored;
    timer.cancel();
    socket.close(ignored);
    acceptor->close(ignored);
    done(std::move(outcome));
  }

  void start(std::chrono::milliseconds deadline) {
    std::error_code ec;
    port = acceptor->local_endpoint(ec).port();
    auto self = shared_from_this();
    timer.expires_after(deadline);
    // Bounds the accept and the read alike: a connection that sends nothing
    // must not hold the command.
    timer.async_wait([self](std::error_code e) {
      if (e != asio::error::operation_aborted) self->finish(err(AppError::message("sign-in timed out")));
    });
    acceptor->async_accept(socket, [self](std::error_code e) {
      if (self->finished) return;
      if (e) return self->finish(err(AppError::io(e)));
      self->read();
    });
  }

  void read() {
    auto self = shared_from_this();
    socket.async_read_some(asio::buffer(buffer), [self](std::error_code e, std::size_t n) {
      if (self->finished) return;
      if (e && e != asio::error::eof) return self->finish(err(AppError::io(e)));
      self->answer(std::string_view(self->buffer.data(), e ? 0 : n));
    });
  }

  void answer(std::string_view request) {
    std::string_view line = request.substr(0, request.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 4 || line.substr(0, 4) != "GET ") return finish(err(AppError::message("not a sign-in callback")));
    std::string_view target = line.substr(4);
    target = target.substr(0, target.find(' '));
    std::string address = json::valid_utf8(fmt::format("http://127.0.0.1:{}{}", port, target));
    reply = loopback_reply(target, connected, connect_failed);
    auto self = shared_from_this();
    // A browser that went away still leaves the app its address.
    asio::async_write(socket, asio::buffer(reply), [self, address = std::move(address)](std::error_code, std::size_t) {
      std::error_code ignored;
      self->socket.shutdown(tcp::socket::shutdown_send, ignored);
      self->finish(std::move(address));
    });
  }
};

}  // namespace

void Loopback::wait(std::string connected, std::string connect_failed, Done done) {
  std::unique_ptr<tcp::acceptor> acceptor;
  {
    std::lock_guard lock(mutex_);
    acceptor = std::move(held_);
  }
  if (!acceptor) {
    done(err(AppError::message("not listening")));
    return;
  }
  auto w = std::make_shared<Wait>(std::move(acceptor), limits_.read_size, std::move(connected), std::move(connect_failed),
                                  std::move(done));
  auto deadline = limits_.deadline;
  asio::post(w->acceptor->get_executor(), [w, deadline] { w->start(deadline); });
}

void register_loopback_commands(ipc::Registry& registry, Loopback& loopback) {
  registry.add("loopback_listen", [&loopback](const ipc::Args&) -> ipc::Outcome {
    auto port = loopback.listen();
    if (!port) return err(ipc::to_invoke_error(port.error()));
    return ipc::Json{{"port", port.value()}};
  });
  registry.add_async("loopback_wait", [&loopback](const ipc::Args& args, ipc::Reply reply) {
    auto connected = args.text("connected");
    if (!connected) return reply(err(connected.error()));
    auto connect_failed = args.text("connectFailed");
    if (!connect_failed) return reply(err(connect_failed.error()));
    loopback.wait(std::move(connected).value(), std::move(connect_failed).value(), [reply](AppResult<std::string> r) {
      if (!r) return reply(err(ipc::to_invoke_error(r.error())));
      reply(ipc::Json(std::move(r).value()));
    });
  });
}

}  // namespace qv::loopback
