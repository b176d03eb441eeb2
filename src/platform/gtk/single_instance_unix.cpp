// Single instance through a Unix socket file, claimed under a lock file.
//
// The lock decides who is primary (the kernel drops it when a process dies,
// so a crash leaves nothing stale); the socket carries the hand-over: one
// JSON line {"args": [...], "cwd": "..."} answered by "ok". Both ends check
// that the peer runs as this user.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/json.hpp"
#include "platform/single_instance.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Makes one process per folder the primary and passes later starts to it. claim_single_instance
// takes the file lock, then binds the socket and returns a UnixInstanceClaim that holds both; a
// process that finds the lock taken sends its arguments through hand_over instead. Connections
// wait in the socket's backlog until listen() puts a watch on the GLib main loop, where accept_one
// reads, answers and passes on one at a time. The socket file is created and removed only while
// the lock is held.
constexpr std::size_t max_message = 64 * 1024;
constexpr auto hand_over_limit = std::chrono::seconds(5);

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to a line feed (not included).
std::optional<std::string> read_line(int fd) {
  std::string out;
  char buf[4096];
  // The size is tested before each read, so the last one may overshoot: with 65535 bytes held,
  // 4096 more can still bring the line feed. Bytes after the line feed are dropped, and a close,
  // error or timeout before it gives no line.
  while (out.size() < max_message) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
  }
  return std::nullopt;
}

std::optional<sockaddr_un> address_of(const fs::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket_path.native();
  // sun_path has 108 bytes on Linux and one is kept for the terminator, so 107 characters fit and
  // 108 are refused.
  if (p.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

class UnixInstanceClaim final : public InstanceClaim {
 public:
  UnixInstanceClaim(int lock_fd, int listen_fd, fs::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
  ~UnixInstanceClaim() override { release(); }

  void listen(std::function<void(SecondLaunch)> handler) override {
    handler_ = std::move(handler);
    if (listen_fd_ < 0 || watch_) return;
    watch_ = g_unix_fd_add(
        listen_fd_, G_IO_IN,
        +[](gint, GIOCondition, gpointer self) -> gboolean {
          static_cast<UnixInstanceClaim*>(self)->accept_one();
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  void release() override {
    // The watch uses the descriptor and a raw this, so it goes first. The socket file is unlinked
    // while the lock is still held; later, another process could have bound its own there and this
    // would delete it. Resetting each field makes a second call, such as the destructor's, do
    // nothing.
    if (watch_) g_source_remove(watch_);
    watch_ = 0;
    if (listen_fd_ >= 0) {
      close(listen_fd_);
      unlink(socket_path_.c_str());
    }
    listen_fd_ = -1;
    if (lock_fd_ >= 0) close(lock_fd_);
    lock_fd_ = -1;
  }

 private:
  void accept_one() {
    // The listening socket is non-blocking, so a connection that has gone gives -1 here and not a
    // stall. On Linux the accepted socket does not inherit that: it blocks, within the timeouts
    // set below.
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!same_user(fd)) {
      close(fd);
      return;
    }
    set_timeouts(fd, 2);
    auto line = read_line(fd);
    SecondLaunch launch;
    bool ok = false;
    if (line) {
      auto message = json::parse_strict(*line);
      if (message && message->is_object()) {
        ok = true;
        if (auto a = message->find("args"); a != message->end() && a->is_array())
          for (const auto& v : *a)
            if (v.is_string()) launch.args.push_back(v.get<std::string>());
        if (auto c = message->find("cwd"); c != message->end() && c->is_string()) launch.cwd = c->get<std::string>();
      }
    }
    // The answer means that the line was understood. It goes out before the handler runs, so the
    // other process does not wait for the handler's work.
    if (ok) (void)write_all(fd, "ok\n");
    close(fd);
    if (ok && handler_) handler_(std::move(launch));
  }

  int lock_fd_;
  int listen_fd_;
  fs::path socket_path_;
  guint watch_ = 0;
  std::function<void(SecondLaunch)> handler_;
};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Hands this start's arguments to the running instance.
bool hand_over(const sockaddr_un& addr, const SecondLaunch& self) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool done = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && same_user(fd)) {
    set_timeouts(fd, 5);
    Json message = {{"args", Json::array()}, {"cwd", json::valid_utf8(self.cwd)}};
    for (const auto& a : self.args) message["args"].push_back(json::valid_utf8(a));
    done = write_all(fd, json::dump_compact(message) + "\n") && read_line(fd) == std::optional<std::string>("ok");
  }
  close(fd);
  return done;
}

}  // namespace

ClaimResult claim_single_instance(const fs::path& folder, const SecondLaunch& self) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return errno_text("the instance folder");
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) return std::string("the instance folder is not this user's");
  if ((st.st_mode & 077) != 0) chmod(folder.c_str(), 0700);

  fs::path lock_path = folder / "instance.lock";
  fs::path socket_path = folder / "instance.sock";
  auto addr = address_of(socket_path);
  if (!addr) return std::string("the instance folder's path is too long for a socket");

  // The lock belongs to the open file, so a child program that inherited this descriptor would
  // keep it after this process died; close-on-exec prevents that.
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return errno_text("the instance lock");

  auto deadline = std::chrono::steady_clock::now() + hand_over_limit;
  for (;;) {
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // Holding the lock means no other claim is using this path, and a socket file left by a
      // crash would make bind fail.
      unlink(socket_path.c_str());
      int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      // The mode is narrowed between bind and listen, while connecting is still refused.
      if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
          chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 8) != 0) {
        std::string why = errno_text("the instance socket");
        if (listen_fd >= 0) close(listen_fd);
        close(lock_fd);
        return why;
      }
      return std::unique_ptr<InstanceClaim>(std::make_unique<UnixInstanceClaim>(lock_fd, listen_fd, socket_path));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::string why = errno_text("the instance lock");
      close(lock_fd);
      return why;
    }
    // The running instance may still be starting and not listen yet.
    if (hand_over(*addr, self)) {
      close(lock_fd);
      return HandedOver{};
    }
    // The limit is tested after an attempt, so at least one hand-over is tried. Each further round
    // asks for the lock again first, so this process becomes primary if the running one exits
    // meanwhile.
    if (std::chrono::steady_clock::now() > deadline) {
      close(lock_fd);
      return std::string("the running Quorel Vidor does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qv::platform
