// The sign-in redirect listener: the browser comes back from the identity
// server to http://127.0.0.1:<port>/callback, and this catches that one
// request, answers the browser and hands the address to the front end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "ipc/app_error.hpp"
#include "ipc/ipc.hpp"

namespace qv::net {
class Listener;
}

namespace qv::loopback {

// The 159-byte page the browser sees when it is not sent to the account host.
extern const std::string_view closing_page;

// The whole HTTP/1.1 answer to the browser's request for `target`: a redirect
// to the account host's "connected" page (or "connect-failed" when the query
// names an `error`), or the closing page when that address does not qualify.
// No input or output: the bridge's own callback uses it too.
std::string loopback_reply(std::string_view target, std::string_view connected, std::string_view connect_failed,
                           std::string_view account_host);
// The same, for the account host of this build.
std::string loopback_reply(std::string_view target, std::string_view connected, std::string_view connect_failed);

struct Limits {
  // How long a wait gives the browser to connect and send its request line.
  std::chrono::milliseconds deadline = std::chrono::seconds(300);
  std::size_t read_size = 8192;
};

// The managed state `Loopback`: at most one bound listener that no wait has
// taken yet. The lock is held only while the listener is put in or taken
// out, never while waiting for the browser.
class Loopback {
 public:
  explicit Loopback(asio::io_context& io, Limits limits = {});
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // loopback_listen: binds 127.0.0.1 on a free port and keeps the listener,
  // closing one an earlier call left.
  AppResult<std::uint16_t> listen();

  // loopback_wait: takes the listener and answers `done` exactly once, from
  // the runtime's threads, with "http://127.0.0.1:<port><target>" or the
  // failure. Never blocks the caller.
  using Done = std::function<void(AppResult<std::string>)>;
  void wait(std::string connected, std::string connect_failed, Done done);

 private:
  asio::io_context& io_;
  Limits limits_;
  std::mutex mutex_;
  std::shared_ptr<net::Listener> held_;
};

// loopback_listen and loopback_wait.
ipc::Handlers handlers(Loopback& loopback);

}  // namespace qv::loopback
