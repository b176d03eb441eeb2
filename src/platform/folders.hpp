// The app's known folders, resolved from the environment only.
//
// The window app and the command-line modes resolve through this one class,
// so the command line finds state.json where the window wrote it:
//   roaming    $XDG_CONFIG_HOME when absolute, else $HOME/.config when HOME
//              is absolute, else none
//   app data   roaming / app identifier (state.json, the data key, stores)
//   cache      ($XDG_CACHE_HOME | $HOME/.cache) / app identifier
//   logs       ($XDG_STATE_HOME | $HOME/.local/state) / app identifier / logs
//   runtime    $XDG_RUNTIME_DIR / app identifier (instance socket), when set
//   open-files runtime / open-files, else cache / open-files
//   profile    $HOME
// Relative values are ignored, as the XDG rules say. Folders this class
// creates are 0700; folders that exist are left as they are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipc/app_error.hpp"
#include "platform/environment.hpp"

namespace qv::platform {

namespace fs = std::filesystem;

// The error text of a folder that cannot be resolved.
inline constexpr const char* unknown_path_text = "unknown path";

class Folders {
 public:
  // `app_identifier` defaults to the build's (qv::build::app_identifier).
  explicit Folders(const Environment& env);
  Folders(const Environment& env, std::string app_identifier);

  std::optional<fs::path> roaming_dir() const;
  std::optional<fs::path> profile_dir() const;

  // Created on demand (with missing parents). Message "unknown path" when
  // the base folder cannot be resolved, Io when it cannot be created.
  AppResult<fs::path> app_data_dir() const;
  AppResult<fs::path> cache_dir() const;
  AppResult<fs::path> runtime_dir() const;
  AppResult<fs::path> open_files_dir() const;

  // Resolved, not created (the log writer creates it when it appends).
  AppResult<fs::path> log_dir() const;

  // Every folder that may hold open copies (the runtime one and the cache
  // one), resolved but not created, so that emptying reaches both.
  std::vector<fs::path> open_files_dirs() const;

 private:
  std::optional<fs::path> absolute_var(const char* name) const;
  std::optional<fs::path> cache_base() const;
  std::optional<fs::path> state_base() const;
  std::optional<fs::path> runtime_base() const;

  const Environment& env_;
  std::string app_identifier_;
};

// The app data folder from the environment alone: neither created nor
// checked; nothing when the roaming folder cannot be resolved.
std::optional<fs::path> app_data_dir_from_env(const Environment& env);

// The computer's host name (the stand-in of the physical DNS host name),
// made valid UTF-8; empty when it cannot be read.
class HostName {
 public:
  virtual ~HostName() = default;
  virtual std::string dns_host_name() const = 0;
};

class SystemHostName final : public HostName {
 public:
  std::string dns_host_name() const override;
};

}  // namespace qv::platform
