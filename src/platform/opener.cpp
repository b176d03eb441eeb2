#include "platform/opener.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace qv::platform {
namespace {

// RAII for the posix_spawn helper objects, which have init/destroy pairs.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&value_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&value_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool ok() const { return ok_; }
  T* get() { return &value_; }

 private:
  T value_;
  bool ok_ = false;
};

using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using SpawnFileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;

std::string spawn_error(const std::string& program, int code) {
  return fmt::format("could not start {}: {}", program, std::strerror(code));
}

}  // namespace

SpawnOpener::SpawnOpener(std::string program, std::chrono::milliseconds wait)
    : program_(std::move(program)), wait_(wait) {}

Status<std::string> SpawnOpener::open_url(std::string_view url) { return run(std::string(url)); }

Status<std::string> SpawnOpener::open_path(const std::filesystem::path& path) {
  // An absolute path never starts with "-", so it cannot read as an option.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return err(fmt::format("could not open {}: {}", path.string(), ec.message()));
  return run(absolute.string());
}

Status<std::string> SpawnOpener::run(const std::string& argument) {
  SpawnAttributes attr;
  SpawnFileActions actions;
  if (!attr.ok() || !actions.ok()) return err(spawn_error(program_, ENOMEM));

  // A session of its own, so the opened program outlives us and never gets
  // our terminal's signals; default signal handling and mask for the child.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  for (int fd : {0, 1, 2}) {
    int flags = fd == 0 ? O_RDONLY : O_WRONLY;
    if (posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", flags, 0) != 0)
      return err(spawn_error(program_, ENOMEM));
  }
  // Nothing else of ours (sockets, store files) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  std::string program = program_;
  char* argv[] = {program.data(), const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program_.c_str(), actions.get(), attr.get(), argv, environ);
  if (rc != 0) return err(spawn_error(program_, rc));

  // Wait a little for the usual quick exit of the launcher, so its failure
  // can be told; if it keeps running, a background reaper waits for it.
  auto deadline = std::chrono::steady_clock::now() + wait_;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok_unit;
      if (WIFEXITED(status))
        return err(fmt::format("{} failed with exit code {}", program_, WEXITSTATUS(status)));
      return err(fmt::format("{} was ended by signal {}", program_, WTERMSIG(status)));
    }
    if (got < 0 && errno != EINTR) return err(fmt::format("{}: {}", program_, std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok_unit;
}

}  // namespace qv::platform
