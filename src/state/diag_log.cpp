/*
 * Reduces text to one short ASCII line and appends such lines to a log that keeps one older copy.
 * append_log_line writes its text as given, so callers pass it through sanitize_log_line first.
 * The file is opened and closed on every call, and nothing is held in memory between calls.
 */
#include "state/diag_log.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"

namespace qv {
namespace {

// Line breaks are not in the set, so one text stays one line.
bool kept_in_log(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::error_code last_errno() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::string sanitize_log_line(std::string_view text) {
  // Bytes of a multi-byte UTF-8 sequence are all >= 0x80, so dropping bytes
  // drops whole non-ASCII characters.
  std::string kept;
  for (unsigned char c : text) {
    // Counts kept bytes before trimming: ten leading spaces and 200 letters end as 150 letters.
    if (kept.size() == 160) break;
    if (kept_in_log(c)) kept.push_back(static_cast<char>(c));
  }
  auto first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  auto last = kept.find_last_not_of(' ');
  return kept.substr(first, last - first + 1);
}

Status<AppError> append_log_line(const std::filesystem::path& folder, std::string_view text, std::uint64_t unix_seconds) {
  namespace fs = std::filesystem;
  if (auto made = files::create_private_dirs(folder); !made) return err(AppError::io(made.error()));
  const fs::path log = folder / log_file_name;
  std::error_code size_ec;
  auto size = fs::file_size(log, size_ec);
  // A log of exactly the limit stays. A missing one sets `size_ec` and skips the rotation; the
  // rename overwrites any earlier copy.
  if (!size_ec && size > log_rotate_bytes) {
    std::error_code ignored;
    fs::rename(log, folder / previous_log_file_name, ignored);
  }
  std::string line = fmt::format("{} {}\n", unix_seconds, text);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(log.c_str(), "ab"));
  if (!file) return err(AppError::io(last_errno()));
  // Only sanitised ASCII is written, but the file is the user's alone anyway.
  std::error_code perm_ec;
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, perm_ec);
  if (std::fwrite(line.data(), 1, line.size(), file.get()) != line.size()) return err(AppError::io(last_errno()));
  // fwrite() may only fill the buffer, so a full disk can first show here.
  if (std::fflush(file.get()) != 0) return err(AppError::io(last_errno()));
  // Released first so that the deleter does not close it again; closing by hand lets a failure be
  // reported.
  std::FILE* raw = file.release();
  if (std::fclose(raw) != 0) return err(AppError::io(last_errno()));
  return ok_unit;
}

}  // namespace qv
