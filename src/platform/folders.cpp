/*
 * Builds folder paths from environment variables, read afresh on each call. absolute_value filters
 * each variable, the *_base methods choose between the XDG variable and HOME, and the public *_dir
 * methods add the last part. Most of those then pass through created, which makes the folder or
 * turns an unresolved path into an error.
 */
#include "platform/folders.hpp"

#include <climits>

#include <unistd.h>

#include "build_settings.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace qv::platform {
namespace {

// Takes an empty optional too, so callers can pass on an unresolved base and get the "unknown
// path" error here.
AppResult<fs::path> created(std::optional<fs::path> dir) {
  if (!dir) return err(AppError::message(unknown_path_text));
  if (auto made = files::create_private_dirs(*dir); !made) return err(AppError::io(made.error()));
  return *dir;
}

// Unset, empty and relative values all give nothing, so a caller's fallback treats them alike.
std::optional<fs::path> absolute_value(const Environment& env, const char* name) {
  auto v = env.get(name);
  if (!v || v->empty()) return std::nullopt;
  fs::path p(*v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Shared by Folders and app_data_dir_from_env, so both resolve the same base.
std::optional<fs::path> roaming_from(const Environment& env) {
  if (auto config = absolute_value(env, "XDG_CONFIG_HOME")) return config;
  if (auto home = absolute_value(env, "HOME")) return *home / ".config";
  return std::nullopt;
}

}  // namespace

Folders::Folders(const Environment& env) : Folders(env, build::app_identifier) {}
// Only a reference to `env` is kept, so it must outlive this object.
Folders::Folders(const Environment& env, std::string app_identifier)
    : env_(env), app_identifier_(std::move(app_identifier)) {}

std::optional<fs::path> Folders::absolute_var(const char* name) const { return absolute_value(env_, name); }

std::optional<fs::path> Folders::roaming_dir() const { return roaming_from(env_); }

std::optional<fs::path> Folders::profile_dir() const { return absolute_var("HOME"); }

std::optional<fs::path> Folders::cache_base() const {
  // With XDG_CACHE_HOME set to "cache", which is relative, and HOME to "/home/u", the next line
  // answers "/home/u/.cache/" plus the identifier.
  if (auto cache = absolute_var("XDG_CACHE_HOME")) return *cache / app_identifier_;
  if (auto home = absolute_var("HOME")) return *home / ".cache" / app_identifier_;
  return std::nullopt;
}

std::optional<fs::path> Folders::state_base() const {
  if (auto state = absolute_var("XDG_STATE_HOME")) return *state / app_identifier_;
  if (auto home = absolute_var("HOME")) return *home / ".local" / "state" / app_identifier_;
  return std::nullopt;
}

std::optional<fs::path> Folders::runtime_base() const {
  if (auto runtime = absolute_var("XDG_RUNTIME_DIR")) return *runtime / app_identifier_;
  return std::nullopt;
}

AppResult<fs::path> Folders::app_data_dir() const {
  auto roaming = roaming_dir();
  if (!roaming) return created(std::nullopt);
  return created(*roaming / app_identifier_);
}

AppResult<fs::path> Folders::cache_dir() const { return created(cache_base()); }

AppResult<fs::path> Folders::runtime_dir() const { return created(runtime_base()); }

AppResult<fs::path> Folders::open_files_dir() const {
  // The cache is used only when no runtime folder resolves; a failure to create the runtime one is
  // returned as it is.
  if (auto runtime = runtime_base()) return created(*runtime / "open-files");
  auto cache = cache_base();
  if (!cache) return created(std::nullopt);
  return created(*cache / "open-files");
}

AppResult<fs::path> Folders::log_dir() const {
  auto state = state_base();
  if (!state) return err(AppError::message(unknown_path_text));
  return *state / "logs";
}

std::vector<fs::path> Folders::open_files_dirs() const {
  std::vector<fs::path> dirs;
  if (auto runtime = runtime_base()) dirs.push_back(*runtime / "open-files");
  if (auto cache = cache_base()) dirs.push_back(*cache / "open-files");
  return dirs;
}

std::optional<fs::path> app_data_dir_from_env(const Environment& env) {
  auto roaming = roaming_from(env);
  if (!roaming) return std::nullopt;
  // The build's identifier is fixed here, so this matches app_data_dir only for a Folders that
  // uses the same one.
  return *roaming / build::app_identifier;
}

std::string SystemHostName::dns_host_name() const {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so `buf` is terminated even if the name is cut
  // short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return json::valid_utf8(buf);
}

}  // namespace qv::platform
