#include "vault/open_copies.hpp"

#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/opener.hpp"
#include "vault/file_content.hpp"
#include "vault/ids.hpp"
#include "vault/picked.hpp"

namespace qv::vault {

namespace fs = std::filesystem;

std::mutex& open_files_lock() {
  static std::mutex lock;
  return lock;
}

AppResult<Unit> require_unlocked(const VaultServices& services) {
  const std::uint64_t until = services.unlocked_until();
  if (unix_now(services.clock) >= until) return err(AppError::message("Unlock your vault to open this file."));
  return ok_unit;
}

void clear_open_files(const std::vector<fs::path>& dirs) {
  std::lock_guard lock(open_files_lock());
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) continue;
    // A file that is still in use: take what can be taken.
    std::error_code walk;
    for (auto it = fs::directory_iterator(dir, walk); !walk && it != fs::directory_iterator(); it.increment(walk)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
    std::error_code ignored;
    fs::remove(dir, ignored);
  }
}

namespace {

// The longest prefix of `text` of at most `bytes` bytes that ends at a
// character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = text::decode_at(text, pos);
    if (pos + d.length > bytes) break;
    pos += d.length;
    end = pos;
  }
  return text.substr(0, end);
}

}  // namespace

std::string disk_file_name(std::string_view name) {
  if (name.size() <= max_disk_name_bytes) return std::string(name);
  // The extension is the part from the last dot; a leading dot starts none.
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0 && name.size() - dot < max_disk_name_bytes;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  std::string out(cut_at_boundary(stem, max_disk_name_bytes - extension.size()));
  out += extension;
  return out;
}

AppResult<Unit> open_plain_copy(VaultServices& services, std::string_view name, ByteView bytes) {
  const auto root = QV_TRY(services.open_files_dir());
  const auto cleaned = QV_TRY(file_display_name(name));
  const auto folder_name = QV_TRY(random_hex_token(services.random, 8));
  const fs::path folder = root / folder_name;
  const fs::path path = folder / disk_file_name(cleaned);
  {
    std::lock_guard lock(open_files_lock());
    // A lock may have emptied open-files since the caller's check.
    QV_TRY(require_unlocked(services));
    if (auto made = files::create_private_dirs(folder); !made) return err(AppError::io(made.error()));
    // The folder is fresh, so a short temporary name of its own never meets
    // the copy's name, however long that is.
    files::WriteOptions options;
    options.temp_name = "." + folder_name + ".tmp";
    if (auto written = files::write_file_atomic(path, bytes, options); !written)
      return err(AppError::io(written.error()));
  }
  if (auto opened = services.opener.open_path(path); !opened) return err(AppError::message(opened.error()));
  return ok_unit;
}

AppResult<nlohmann::json> local_open_bytes(VaultServices& services, std::string_view name,
                                           FileArgument content) {
  QV_TRY(require_unlocked(services));
  const auto bytes = QV_TRY(decode_file_content(content));
  QV_TRY(open_plain_copy(services, name, bytes));
  return nlohmann::json(nullptr);
}

AppResult<nlohmann::json> local_files_close(VaultServices& services) {
  clear_open_files(services.open_files_dirs());
  return nlohmann::json(nullptr);
}

}  // namespace qv::vault
