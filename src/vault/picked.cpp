/*
 * Trades dropped paths for one-use tokens and later turns a token back into the file's bytes.
 * register_picked_file stores a path under a random token with an expiry; local_file_take redeems
 * the token through take_picked_file, then checks, reads and packs the file. Both sides share the
 * token map, which is touched only under its mutex. The file is examined again at the take,
 * because it may have changed or gone since the drop.
 */
#include "vault/picked.hpp"

#include <algorithm>
#include <system_error>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "vault/device_files.hpp"
#include "vault/file_content.hpp"
#include "vault/ids.hpp"

namespace qv::vault {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::size_t max_name_chars = 255;

AppError no_name() { return AppError::message("That file has no name."); }
AppError unreadable() { return AppError::message("That file could not be read."); }
AppError too_large(std::uint64_t limit) { return AppError::message("A file is at most " + size_text(limit) + "."); }

}  // namespace

Json PickedFile::to_json() const {
  Json out = Json::object();
  out["token"] = token;
  out["name"] = name;
  out["size"] = size;
  return out;
}

AppResult<std::string> file_display_name(std::string_view text) {
  const auto cut = text.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? text : text.substr(cut + 1);
  std::u32string chars;
  for (std::size_t pos = 0; pos < last.size();) {
    const auto d = text::decode_at(last, pos);
    if (!text::is_control(d.value)) chars.push_back(d.value);
    pos += d.length;
  }
  std::size_t begin = 0, end = chars.size();
  while (begin < end && text::is_white_space(chars[begin])) ++begin;
  while (end > begin && text::is_white_space(chars[end - 1])) --end;
  // The cut counts decoded characters, not bytes: 255 characters can take up to 1020 bytes in
  // UTF-8.
  end = std::min(end, begin + max_name_chars);
  std::string name;
  for (std::size_t i = begin; i < end; ++i) text::append_utf8(name, chars[i]);
  if (name.empty() || name == "." || name == "..") return err(no_name());
  return name;
}

AppResult<std::string> path_display_name(const fs::path& path) {
  return file_display_name(json::valid_utf8(path.filename().string()));
}

void prune_picked(PickedEntries& entries, std::uint64_t now) {
  std::erase_if(entries, [now](const auto& e) { return e.second.expires_at <= now; });
}

void insert_picked(PickedEntries& entries, std::string token, PickedEntry entry) {
  entries.insert_or_assign(std::move(token), std::move(entry));
}

std::optional<PickedFile> register_picked_file(Picked& picked, const fs::path& path, std::uint64_t now) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  auto name = path_display_name(path);
  if (!name) return std::nullopt;
  auto token = random_hex_token(picked.random_, 16);
  if (!token) return std::nullopt;
  {
    // The file checks and the token draw are done by now, so the lock covers the map alone and
    // never waits for the disk. Each registration also clears out expired entries, which keeps
    // unused tokens from piling up.
    std::lock_guard lock(picked.mutex_);
    prune_picked(picked.entries_, now);
    insert_picked(picked.entries_, *token, PickedEntry{path, now + picked_lifetime_seconds});
  }
  return PickedFile{std::move(*token), std::move(*name), size};
}

std::optional<fs::path> take_picked_file(Picked& picked, std::string_view token, std::uint64_t now) {
  std::lock_guard lock(picked.mutex_);
  auto it = picked.entries_.find(token);
  if (it == picked.entries_.end()) return std::nullopt;
  PickedEntry entry = std::move(it->second);
  // Erased before the expiry check, so a token is used up even when it turns out to be too late.
  picked.entries_.erase(it);
  if (entry.expires_at < now) return std::nullopt;
  return std::move(entry.path);
}

AppResult<Json> local_file_pick() {
  return err(AppError::message("Drag the file into this window to add it."));
}

AppResult<nlohmann::ordered_json> local_file_take(VaultServices& services, std::string_view token, std::uint64_t max_bytes) {
  auto path = take_picked_file(services.picked, token, unix_now(services.clock));
  if (!path) return err(AppError::message("Choose the file again."));
  auto name = QV_TRY(path_display_name(*path));
  std::error_code ec;
  const auto status = fs::status(*path, ec);
  if (ec) return err(unreadable());
  if (!fs::is_regular_file(status)) return err(AppError::message("Choose a file, not a folder."));
  // A caller can lower the limit but not raise it: 1,000 stays 1,000, while 100,000,000 becomes
  // 52,428,800.
  const std::uint64_t limit = std::min(max_bytes, max_file_bytes);
  const auto size = fs::file_size(*path, ec);
  if (ec) return err(unreadable());
  if (size > limit) return err(too_large(limit));
  // Bounded: a file that grows after the size check, or reports a wrong
  // size, is never read past the limit.
  auto bytes = files::read_file_bounded(*path, static_cast<std::size_t>(limit));
  if (!bytes && bytes.error() == std::errc::file_too_large) return err(too_large(limit));
  if (!bytes) return err(unreadable());
  if (bytes->size() > limit) return err(too_large(limit));
  return file_content(std::move(name), std::move(*bytes));
}

}  // namespace qv::vault
