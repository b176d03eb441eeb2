// Tokens for files dropped on the window. The front end never handles a
// path: the window's drop handler registers each dropped path here and
// sends the front end only a token, the file's name and its size. A token
// works once, up to and including its expiry second (600 s after it was
// registered).
//
// For the drop handler:
//     if (auto picked_file = register_picked_file(picked, path, unix_now(clock)))
//       payload.push_back(picked_file->to_json());   // {token, name, size}
// A path that is not a readable plain file, or whose name cleans to
// nothing, answers nothing and is left out of the event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/app_error.hpp"
#include "common/random.hpp"
#include "vault/services.hpp"

namespace qv::vault {

inline constexpr std::uint64_t picked_lifetime_seconds = 600;
inline constexpr std::uint64_t max_file_bytes = 52428800;

struct PickedEntry {
  std::filesystem::path path;
  std::uint64_t expires_at = 0;
};

// The answer of a registration, and one element of `local-files-dropped`.
struct PickedFile {
  std::string token;
  std::string name;
  std::uint64_t size = 0;
  nlohmann::json to_json() const;
};

using PickedEntries = std::map<std::string, PickedEntry, std::less<>>;

// The managed map from token to dropped file; one per app, empty at start,
// never saved. Its lock is never held together with device_store_lock.
class Picked {
 public:
  // `random` draws the tokens.
  explicit Picked(Random& random) : random_(random) {}

 private:
  friend std::optional<PickedFile> register_picked_file(Picked&, const std::filesystem::path&, std::uint64_t);
  friend std::optional<std::filesystem::path> take_picked_file(Picked&, std::string_view, std::uint64_t);
  Random& random_;
  std::mutex mutex_;
  PickedEntries entries_;
};

// Registers a dropped path at time `now` (whole Unix seconds).
std::optional<PickedFile> register_picked_file(Picked& picked, const std::filesystem::path& path,
                                               std::uint64_t now);
// Removes the token's entry and answers its path unless it expired before `now`.
std::optional<std::filesystem::path> take_picked_file(Picked& picked, std::string_view token, std::uint64_t now);
// Drops the entries whose expiry is at or before `now`.
void prune_picked(PickedEntries& entries, std::uint64_t now);
void insert_picked(PickedEntries& entries, std::string token, PickedEntry entry);

// The cleaned name of a file: the last component after "/" or "\", control
// characters dropped, white space trimmed, at most 255 characters; "That
// file has no name." when that leaves nothing, "." or "..".
AppResult<std::string> file_display_name(std::string_view text);
// The cleaned name of a path's last component (invalid UTF-8 replaced).
AppResult<std::string> path_display_name(const std::filesystem::path& path);

// `local_file_pick`: there is no file dialog; files arrive by being dropped.
AppResult<nlohmann::json> local_file_pick();
// `local_file_take`: the bytes of a dropped file as FileContent {name, size,
// content (base64)}, at most min(max_bytes, 50 MiB). Writes nothing and does
// not take the store lock.
AppResult<nlohmann::ordered_json> local_file_take(VaultServices& services, std::string_view token,
                                          std::uint64_t max_bytes);

}  // namespace qv::vault
