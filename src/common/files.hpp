// Files written whole, bounded reads and private folders.
//
// write_file_atomic is the one way the program replaces a file: a temporary
// file beside the target, the bytes, fsync, close, rename over the target,
// fsync of the folder. A reader (this process, the command-line process)
// sees either the old file or the new one, never a part, also after a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace qv::files {

namespace fs = std::filesystem;

struct WriteOptions {
  // The temporary file's name inside the target's folder. Unset: the
  // target's name with its extension replaced by "tmp" ("device-only.vidor"
  // becomes "device-only.tmp", "notes" becomes "notes.tmp"). A target that
  // already ends in ".tmp" is its own temporary file and is written in place.
  std::optional<std::string> temp_name;
  // Mode of the written file (the process umask does not apply).
  fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
};

// The temporary path write_file_atomic uses for `target`; a name that would
// pass 255 bytes is shortened (at a UTF-8 boundary) to keep its ".tmp".
fs::path temp_path_for(const fs::path& target, const WriteOptions& options = {});

// Replaces `target` with `bytes`. On failure the target is as it was and the
// temporary file is removed. The temporary file is opened without following
// a link or waiting on a FIFO; anything at its name that is not a regular
// file of one name (a link, a folder, a FIFO, a second name of another file)
// is removed and the file made afresh. A target written in place must be
// such a file already, else EINVAL (a link: ELOOP).
Status<std::error_code> write_file_atomic(const fs::path& target, ByteView bytes,
                                          const WriteOptions& options = {});
inline Status<std::error_code> write_file_atomic(const fs::path& target, std::string_view bytes,
                                                 const WriteOptions& options = {}) {
  return write_file_atomic(target, as_bytes(bytes), options);
}

// Creates `path`, which must not exist yet (nor be a symlink), with `mode`
// and `bytes`, synced to disk. On failure nothing of it is left; an
// existing file fails with EEXIST and is not touched.
Status<std::error_code> write_new_file(const fs::path& path, ByteView bytes,
                                       fs::perms mode = fs::perms::owner_read | fs::perms::owner_write);
inline Status<std::error_code> write_new_file(const fs::path& path, std::string_view bytes,
                                              fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  return write_new_file(path, as_bytes(bytes), mode);
}

// Reads at most `limit` + 1 bytes of a regular file, so the caller can tell
// a file over its limit without reading all of it: a file already larger
// than `limit` when opened fails with EFBIG and nothing is read; one that
// grows while it is read comes back longer than `limit`. A folder fails with
// EISDIR; a FIFO or device is refused (EINVAL) rather than blocking.
Result<Bytes, std::error_code> read_file_bounded(const fs::path& path, std::size_t limit);

// Reads a file from start to end in chunks of `chunk` bytes, handing each to
// `each`, so that a file of any size costs one chunk of memory. Pipes and
// devices are read like files (a command line's `<(…)`); a folder fails with
// EISDIR.
Status<std::error_code> read_file_chunks(const fs::path& path, std::size_t chunk,
                                         const std::function<void(ByteView)>& each);

// Which file stands at a name, and as of when: device, inode, size, and the
// modification and change times to the nanosecond. A replacement made
// through a temporary file always comes with another inode, so an equal
// stamp means the same bytes unless someone rewrote the file in place within
// one tick of the file system's clock.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// Nothing when no file is there; the error for any other failure. Links are
// not followed.
Result<std::optional<FileStamp>, std::error_code> file_stamp(const fs::path& path);
// The stamp of a file already opened and stat'ed.
FileStamp stamp_of(const struct stat& st);
// File times advance in coarse ticks (a few milliseconds, whole seconds on
// some file systems), so a file written within a tick of being read could be
// rewritten in place with the same size and times. A stamp whose last change
// is older than any tick (2 s) can be trusted to stand for the bytes read.
bool stamp_settled(const FileStamp& stamp);

// Creates `path` or truncates it and writes `bytes` (mode 0666 less the
// umask), for outputs that are not the program's own state: written in
// place, not through a temporary file.
Status<std::error_code> write_file_in_place(const fs::path& path, ByteView bytes);

// The name of an I/O error's kind as the command line reports it:
// "NotFound", "PermissionDenied", "IsADirectory", …, or "Other".
std::string io_error_kind(const std::error_code& error);

// Creates `dir` and any missing parents, each new folder 0700. Folders that
// exist are left as they are; a non-folder in the way fails with ENOTDIR.
Status<std::error_code> create_private_dirs(const fs::path& dir);

// The steps of write_file_atomic, for the failure-injection seam.
// CreateNew is write_new_file's creation.
enum class WriteStep { OpenTemp, Write, SyncFile, Close, Rename, SyncFolder, CreateNew };

// Test seam: when set, called before each step; a non-zero error code makes
// that step fail with it. Process-wide; use common/testing/write_faults.hpp
// (ScopedWriteFault) in tests rather than calling this directly.
using WriteFaultHook = std::function<std::error_code(WriteStep step, const fs::path& target)>;
void set_write_fault_hook(WriteFaultHook hook);

}  // namespace qv::files
