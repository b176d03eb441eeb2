#include "platform/file_data_key_protector.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <openssl/crypto.h>

#include "common/files.hpp"

namespace qv::platform {

namespace {

constexpr std::array<std::uint8_t, 5> record_header{'Q', 'V', 'D', 'K', 1};
// A record is a few dozen bytes; anything much larger is not one.
constexpr std::size_t record_limit = 4096;

AppError errno_error() { return AppError::io(std::error_code(errno, std::system_category())); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

AppResult<std::optional<Bytes>> FileDataKeyProtector::read_protected(const std::filesystem::path& file) {
  // O_NONBLOCK: a FIFO in the key's place must not hold the store lock
  // waiting for a writer; it is then refused as not a file. O_NOFOLLOW: a
  // link is not our key file, and what it names must not be made private.
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<Bytes>();
    if (errno == ELOOP) return err(AppError::key_store("the data key file is not a file"));
    return err(errno_error());
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return err(errno_error());
  if (!S_ISREG(st.st_mode)) return err(AppError::key_store("the data key file is not a file"));
  if (st.st_uid != ::geteuid()) return err(AppError::key_store("the data key file belongs to another user"));
  if ((st.st_mode & 077) != 0 && ::fchmod(f.fd, 0600) != 0)
    return err(AppError::key_store("the data key file is open to other users and cannot be made private"));

  Bytes record(record_limit + 1);
  std::size_t got = 0;
  while (got < record.size()) {
    const ssize_t n = ::read(f.fd, record.data() + got, record.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const bool is_record = got >= record_header.size() && got <= record_limit &&
                         std::memcmp(record.data(), record_header.data(), record_header.size()) == 0;
  std::optional<Bytes> secret;
  if (is_record) secret.emplace(record.begin() + record_header.size(), record.begin() + got);
  OPENSSL_cleanse(record.data(), record.size());
  if (!is_record) return err(AppError::key_store("the data key file is not a protected key"));
  return secret;
}

AppResult<Unit> FileDataKeyProtector::write_protected(const std::filesystem::path& file,
                                                      const std::string& temp_name,
                                                      ByteView secret) {
  Bytes record(record_header.begin(), record_header.end());
  record.insert(record.end(), secret.begin(), secret.end());
  files::WriteOptions options;
  options.temp_name = temp_name;
  auto written = files::write_file_atomic(file, record, options);
  OPENSSL_cleanse(record.data(), record.size());
  if (!written) return err(AppError::io(written.error()));
  return ok_unit;
}

}  // namespace qv::platform
