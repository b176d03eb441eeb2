/*
 * Reads and writes whole files through POSIX calls and reports the error of the step that failed.
 * write_file_atomic fills and syncs a temporary file beside the target, renames it over the target
 * and syncs the folder, so readers find the old bytes or the new ones; write_new_file refuses an
 * existing name, and write_file_in_place overwrites directly without syncing. They share write_all
 * and the closing wrapper Fd, and the first two ask a process-wide hook before certain steps
 * whether to fail there. File stamps let a caller compare a file's identity, size and times.
 */
#include "common/files.hpp"

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/text.hpp"

namespace qv::files {
namespace {

// Counted in bytes, as the file system does, so a name in a non-Latin script reaches it with fewer
// characters.
constexpr std::size_t max_name_bytes = 255;

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
// Touch this only with hook_mutex held.
WriteFaultHook& hook() {
  static WriteFaultHook h;
  return h;
}

// The hook runs with the mutex held, so it must not call set_write_fault_hook or start a hooked
// write itself. An empty error code lets the step go on.
std::error_code injected(WriteStep step, const fs::path& target) {
  std::lock_guard lock(hook_mutex());
  if (!hook()) return {};
  return hook()(step, target);
}

// Call this right after the failing call, because the next one, even a close during cleanup, may
// overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Sole owner of a descriptor, with -1 for none; it cannot be copied, or two owners would close the
// same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void release() { fd_ = -1; }
  // Closes now and reports the close's own error.
  std::error_code close() {
    // Forgotten before closing, so the destructor cannot close the number a second time, when
    // another thread may already have been given it.
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return last_error();
    return {};
  }

 private:
  int fd_;
};

// A write may take only part of the bytes: if 4 of 10 go out, the next round starts at offset 4
// with 6 left. An interrupted call is repeated.
std::error_code write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A rename changes the folder, not the file, so surviving a crash takes a sync of the folder as
// well.
std::error_code sync_folder(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  // Some file systems cannot sync a folder; that is not a failed write.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return last_error();
  return fd.close();
}

// Opens `path` for writing without following a link, without waiting on a
// FIFO and without making a terminal ours; answers the descriptor only when
// it is a regular file with no other name, truncated.
int open_own_file(const fs::path& path, int extra_flags, mode_t mode, std::error_code& ec) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | extra_flags, mode));
  if (fd.get() < 0) {
    ec = last_error();
    return -1;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    ec = last_error();
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ec = std::error_code(EINVAL, std::system_category());
    return -1;
  }
  // Truncated only now, not by O_TRUNC in the open, so that a file refused by the check above
  // keeps its bytes.
  if (::ftruncate(fd.get(), 0) != 0) {
    ec = last_error();
    return -1;
  }
  int out = fd.get();
  // The caller owns the descriptor from here on; without this the destructor would close it on
  // return.
  fd.release();
  return out;
}

// Whether `path` names something other than a regular file of one name: a
// link, a folder, a FIFO, a device, a second name of another file.
bool stands_in_the_way(const fs::path& path) {
  struct stat st {};
  // lstat looks at a link itself, even one that leads nowhere. When nothing can be examined the
  // answer is false, and the caller keeps its first error.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || st.st_nlink != 1;
}

}  // namespace

void set_write_fault_hook(WriteFaultHook h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

// By default the extension is replaced: "notes.json" gives "notes.tmp", and so does "notes.txt",
// so writes of such neighbours that may overlap need their own temp_name.
fs::path temp_path_for(const fs::path& target, const WriteOptions& options) {
  std::string name;
  if (options.temp_name) {
    name = *options.temp_name;
  } else {
    fs::path file = target.filename();
    name = file.replace_extension("tmp").string();
  }
  if (name.size() > max_name_bytes) {
    constexpr std::string_view suffix = ".tmp";
    bool keep_suffix = name.size() >= suffix.size() && name.ends_with(suffix);
    std::string_view stem(name);
    if (keep_suffix) stem.remove_suffix(suffix.size());
    // A 255-byte name without an extension becomes 259 bytes with ".tmp"; its stem is then cut to
    // a limit of 255 - 4 = 251, so the suffix survives.
    std::string cut(text::cut_at_boundary(stem, max_name_bytes - (keep_suffix ? suffix.size() : 0)));
    name = cut + (keep_suffix ? std::string(suffix) : std::string());
  }
  return target.parent_path() / name;
}

Status<std::error_code> write_file_atomic(const fs::path& target, ByteView bytes, const WriteOptions& options) {
  const fs::path temp = temp_path_for(target, options);
  // When both names are equal, the target itself is truncated and rewritten: there is no rename,
  // and a failure midway does not restore the old bytes.
  const bool in_place = temp.filename() == target.filename();
  fs::path folder = target.parent_path();
  // A bare file name has an empty parent path, which open would refuse.
  if (folder.empty()) folder = ".";
  const auto mode = static_cast<mode_t>(options.mode & fs::perms::mask);

  // Set only once the temporary file is open, so an earlier failure does not unlink something this
  // call never opened.
  bool created = false;
  auto fail = [&](std::error_code ec) -> Status<std::error_code> {
    if (created && !in_place) ::unlink(temp.c_str());
    return err(ec);
  };

  if (auto ec = injected(WriteStep::OpenTemp, target)) return fail(ec);
  std::error_code open_error;
  int opened = open_own_file(temp, 0, mode, open_error);
  // Not done in place, where the obstacle would be the target itself. A regular file that merely
  // could not be opened, for lack of permission say, is left alone too.
  if (opened < 0 && !in_place && stands_in_the_way(temp)) {
    // The temporary name is ours, in our own folder: whatever another run or
    // another program left there goes, and the file is made afresh.
    std::error_code removed;
    fs::remove_all(temp, removed);
    if (removed) return fail(removed);
    open_error.clear();
    // O_EXCL makes the open fail if something took the name again since the removal.
    opened = open_own_file(temp, O_EXCL, mode, open_error);
  }
  if (opened < 0) return fail(open_error);
  Fd fd(opened);
  created = true;
  // The umask must not loosen or tighten the mode, and a leftover temporary
  // file from an earlier run keeps whatever mode it had otherwise.
  if (::fchmod(fd.get(), mode) != 0) return fail(last_error());

  if (auto ec = injected(WriteStep::Write, target)) return fail(ec);
  if (auto ec = write_all(fd.get(), bytes)) return fail(ec);

  if (auto ec = injected(WriteStep::SyncFile, target)) return fail(ec);
  // Must come before the rename, or a crash could leave the target's name on a file whose bytes
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(last_error());

  if (auto ec = injected(WriteStep::Close, target)) return fail(ec);
  // Some file systems report a write error only at close; here the target still has its old
  // content.
  if (auto ec = fd.close()) return fail(ec);

  if (!in_place) {
    if (auto ec = injected(WriteStep::Rename, target)) return fail(ec);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
  }
  created = false;

  // The file is in place now; a failure here only means the rename may not
  // survive a crash, which the caller is still told about.
  if (auto ec = injected(WriteStep::SyncFolder, target)) return err(ec);
  if (auto ec = sync_folder(folder)) return err(ec);
  return ok_unit;
}

Status<std::error_code> write_new_file(const fs::path& path, ByteView bytes, fs::perms mode) {
  const auto bits = static_cast<mode_t>(mode & fs::perms::mask);
  if (auto ec = injected(WriteStep::CreateNew, path)) return err(ec);
  // O_EXCL makes the open itself the test for an existing file, which gives EEXIST. `fail` exists
  // only after this point, so it unlinks nothing but the file made here.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, bits));
  if (fd.get() < 0) return err(last_error());
  auto fail = [&](std::error_code ec) -> Status<std::error_code> {
    ::unlink(path.c_str());
    return err(ec);
  };
  if (::fchmod(fd.get(), bits) != 0) return fail(last_error());
  if (auto ec = write_all(fd.get(), bytes)) return fail(ec);
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (auto ec = fd.close()) return fail(ec);
  return ok_unit;
}

// A file larger than `limit` by its stat is refused with EFBIG. One that grows afterwards is read
// to at most limit + 1 bytes: with a limit of 100, a result of 101 bytes tells the caller that it
// went over.
Result<Bytes, std::error_code> read_file_bounded(const fs::path& path, std::size_t limit) {
  // O_NONBLOCK so that opening a FIFO does not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return err(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(last_error());
  if (S_ISDIR(st.st_mode)) return err(std::error_code(EISDIR, std::system_category()));
  if (!S_ISREG(st.st_mode)) return err(std::error_code(EINVAL, std::system_category()));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return err(std::error_code(EFBIG, std::system_category()));

  // Adding 1 to SIZE_MAX would wrap to 0 and read nothing.
  const std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
  Bytes out;
  // The size is only a hint for the allocation; files under /proc report 0 and are still read to
  // their end.
  out.reserve(std::min<std::size_t>(want, static_cast<std::size_t>(st.st_size) + 1));
  std::uint8_t buf[64 * 1024];
  while (out.size() < want) {
    std::size_t n = std::min(sizeof buf, want - out.size());
    ssize_t got = ::read(fd.get(), buf, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    if (got == 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

// Hands on full chunks and then the remainder: 10 bytes in chunks of 4 arrive as 4, 4 and 2, while
// an empty file gives no call. `chunk` must be at least 1, since only a chunk left short ends the
// loop. The view points into a buffer that is reused, so `each` must copy what it wants to keep.
Status<std::error_code> read_file_chunks(const fs::path& path, std::size_t chunk,
                                         const std::function<void(ByteView)>& each) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return err(last_error());
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    // Fill the chunk before handing it on: a pipe gives a few KiB a read.
    std::size_t have = 0;
    while (have < buf.size()) {
      ssize_t got = ::read(fd.get(), buf.data() + have, buf.size() - have);
      if (got < 0) {
        if (errno == EINTR) continue;
        return err(last_error());
      }
      if (got == 0) break;
      have += static_cast<std::size_t>(got);
    }
    if (have > 0) each(ByteView(buf.data(), have));
    if (have < buf.size()) return ok_unit;
  }
}

// A link is stamped as itself, not as the file it leads to. Only ENOENT means "no file"; other
// failures stay errors.
Result<std::optional<FileStamp>, std::error_code> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileStamp>();
    return err(last_error());
  }
  return std::optional<FileStamp>(stamp_of(st));
}

namespace {
std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
}  // namespace

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// File times can be coarse, so two writes close together may leave the same stamp. One modified at
// 10 s counts as settled only after 12 s; a time in the future, or a clock that cannot be read,
// counts as unsettled.
bool stamp_settled(const FileStamp& stamp) {
  constexpr std::int64_t tick_ns = 2'000'000'000;
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return stamp.modified_ns + tick_ns < nanoseconds(now);
}

Status<std::error_code> write_file_in_place(const fs::path& path, ByteView bytes) {
  // The old content is gone as soon as this succeeds, so a later failure leaves a partial file.
  // Links are followed, and an existing file keeps its mode; 0666 less the umask applies to a new
  // one.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return err(last_error());
  if (auto e = write_all(fd.get(), bytes)) return err(e);
  if (auto e = fd.close()) return err(e);
  return ok_unit;
}

std::string io_error_kind(const std::error_code& error) {
  using std::errc;
  static const std::pair<errc, const char*> kinds[] = {
      {errc::no_such_file_or_directory, "NotFound"},
      {errc::permission_denied, "PermissionDenied"},
      {errc::operation_not_permitted, "PermissionDenied"},
      {errc::is_a_directory, "IsADirectory"},
      {errc::not_a_directory, "NotADirectory"},
      {errc::file_exists, "AlreadyExists"},
      {errc::directory_not_empty, "DirectoryNotEmpty"},
      {errc::read_only_file_system, "ReadOnlyFilesystem"},
      {errc::no_space_on_device, "StorageFull"},
      {errc::file_too_large, "FileTooLarge"},
      {errc::filename_too_long, "InvalidFilename"},
      {errc::too_many_symbolic_link_levels, "FilesystemLoop"},
      {errc::text_file_busy, "ExecutableFileBusy"},
      {errc::device_or_resource_busy, "ResourceBusy"},
      {errc::invalid_argument, "InvalidInput"},
      {errc::interrupted, "Interrupted"},
      {errc::broken_pipe, "BrokenPipe"},
      {errc::resource_unavailable_try_again, "WouldBlock"},
      {errc::timed_out, "TimedOut"},
      {errc::connection_refused, "ConnectionRefused"},
      {errc::connection_reset, "ConnectionReset"},
      {errc::connection_aborted, "ConnectionAborted"},
      {errc::not_connected, "NotConnected"},
      {errc::address_in_use, "AddrInUse"},
      {errc::address_not_available, "AddrNotAvailable"},
      {errc::host_unreachable, "HostUnreachable"},
      {errc::network_unreachable, "NetworkUnreachable"},
      {errc::network_down, "NetworkDown"},
      {errc::not_enough_memory, "OutOfMemory"},
      {errc::function_not_supported, "Unsupported"},
      {errc::not_supported, "Unsupported"},
      {errc::argument_list_too_long, "ArgumentListTooLong"},
      {errc::cross_device_link, "CrossesDevices"},
      {errc::too_many_links, "TooManyLinks"},
      {errc::invalid_seek, "NotSeekable"},
      {errc::resource_deadlock_would_occur, "Deadlock"},
  };
  // Comparing with an errc maps the system's own error number to its portable condition, so codes
  // built by last_error match too.
  for (const auto& [code, name] : kinds)
    if (error == code) return name;
  return "Other";
}

// Works down from the top: for "/a/b" it makes "/a", then "/a/b". Folders that already exist keep
// their mode.
Status<std::error_code> create_private_dirs(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    // The root needs no making, and a trailing slash yields an empty last part.
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken bits away; a new folder is exactly 0700.
      if (::chmod(prefix.c_str(), 0700) != 0) return err(last_error());
      continue;
    }
    if (errno != EEXIST) return err(last_error());
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as one. Trying mkdir first also means
    // that a folder another process makes at the same moment is no error.
    if (::stat(prefix.c_str(), &st) != 0) return err(last_error());
    if (!S_ISDIR(st.st_mode)) return err(std::error_code(ENOTDIR, std::system_category()));
  }
  return ok_unit;
}

}  // namespace qv::files
