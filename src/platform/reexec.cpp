/*
 * Replaces the running process with another executable while keeping its process id. A restart
 * takes the path from installed_executable and can pass on the arguments from own_arguments; both
 * exec functions then mark descriptors close-on-exec and build null-terminated pointer arrays.
 * Those arrays borrow the callers' strings, which must stay alive until the exec. On success
 * control does not come back, so the code after each exec call handles only failure.
 */
#include "platform/reexec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace qv::platform {

const std::filesystem::path& installed_executable() {
  // Initialised once, even with concurrent first calls; a failed read is kept as the empty path
  // and not tried again.
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
  }();
  return path;
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // Each argument ends in a NUL, so "qv\0\0-x\0" gives "qv", "" and "-x"; this covers a last one
    // without its NUL.
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

namespace {

// Marks every descriptor above standard error close-on-exec, so the new
// program starts with none of this one's sockets, pipes or files (a library
// may have opened one without the flag). Kept open until the exec, so a
// failed exec leaves this process as it was.
void close_on_exec_above_stderr() {
  // A kernel that lacks the call or this flag returns an error, and the descriptors are then
  // marked one by one.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    // The entries "." and ".." become 0 through atoi and are skipped here, and the listing's own
    // descriptor is closed below.
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

std::error_code reexec_with(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                            const std::vector<std::pair<std::string, std::string>>& variables) {
  if (executable.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once entries is complete, because its growth could move the strings.
  for (auto& e : entries) envp.push_back(e.data());
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // The "=" must follow the name directly: PATH replaces "PATH=/bin" but not "PATH_X=1".
    for (const auto& [name, value] : variables)
      replaced = replaced || (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=');
    if (!replaced) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  // The new program gets at least its own path as its first argument.
  if (argv.empty()) argv.push_back(const_cast<char*>(executable.c_str()));
  argv.push_back(nullptr);
  close_on_exec_above_stderr();
  ::execve(executable.c_str(), argv.data(), envp.data());
  return {errno, std::system_category()};
}

std::string reexec(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
  if (executable.empty()) return "the installed program's path is unknown";
  close_on_exec_above_stderr();
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(executable.c_str()));
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  // Saved first, since the formatting and string calls below may change errno.
  int e = errno;
  return fmt::format("{} could not be started: {} (os error {})", executable.string(), std::strerror(e), e);
}

}  // namespace qv::platform
