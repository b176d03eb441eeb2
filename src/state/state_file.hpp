// state.json: the little that the window app remembers across runs, read by
// the command line too. One format for every reader and writer.
//
// Readers never fail: a missing, unreadable or malformed file reads as the
// empty record. Writers never overwrite a file they could not read: they
// move it aside to "state.json.bad-<unix seconds>" first, so a hand-edited
// or damaged file is kept for the person to look at. Every load-change-save
// of this process runs under one mutex, so two commands (or a command and a
// channel task) cannot lose each other's change.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "ipc/app_error.hpp"

namespace qv {

struct DeviceState {
  std::string tier;
  std::string api_origin;
  std::string device_id;
  std::string name;
  std::string key_storage;
  bool operator==(const DeviceState&) const = default;
};

struct Stored {
  std::optional<DeviceState> device;
  std::optional<std::string> active_key;
  std::optional<std::string> pending_key;
  bool agent_tools = false;
  bool operator==(const Stored&) const = default;
};

inline constexpr std::string_view state_file_name = "state.json";
inline constexpr std::string_view state_temp_name = "state.json.tmp";
inline constexpr std::string_view state_bad_prefix = "state.json.bad-";

// The read form: unknown keys skipped, a key twice or a value of the wrong
// type refused, missing keys defaulted. The error is the reader's detail.
Result<Stored, std::string> parse_stored(std::string_view bytes);
Result<DeviceState, std::string> parse_device_state(const json::Json& value);

// The written form, byte for byte: two-space indentation, fixed key order,
// `agent_tools` only when true, no final line feed.
std::string format_stored(const Stored& stored);
// A DeviceState as a JSON object, keys in the written order where the JSON
// type keeps an order.
template <class J = json::Json>
J device_state_json(const DeviceState& d) {
  J out = J::object();
  out["tier"] = d.tier;
  out["api_origin"] = d.api_origin;
  out["device_id"] = d.device_id;
  out["name"] = d.name;
  out["key_storage"] = d.key_storage;
  return out;
}

// The origin rule shared by state_set and the command line's gate: for the
// console host and then the API host, the first whose "https://" + host is
// byte for byte the origin decides, and it passes only when it holds "api.".
// In effect only the exact API origin passes.
bool accepted_api_origin(std::string_view origin);

// What reading the file in `folder` gave: the record, and whether a file was
// there that could not be read or parsed (which a writer moves aside).
struct StateRead {
  Stored stored;
  bool broken = false;
};
StateRead read_state_file(const std::filesystem::path& folder);

// The state file of the app data folder.
class StateFile {
 public:
  // Resolves (and creates) the app data folder.
  using FolderResolver = std::function<AppResult<std::filesystem::path>()>;
  StateFile(FolderResolver folder, const Clock& clock);

  // load_stored: never fails, never changes anything on disk.
  Stored load_stored() const;
  // save_stored: replaces the file with `stored` (fsync of the file before
  // the rename and of the folder after it). A broken file is moved aside
  // first; when that fails nothing is written.
  Status<AppError> save_stored(const Stored& stored);
  // One load, change and save under the process-wide state mutex. `change`
  // edits the record and answers an error to abandon the save.
  Status<AppError> update(const std::function<Status<AppError>(Stored&)>& change);

  AppResult<std::filesystem::path> state_file_path() const;

 private:
  Status<AppError> write_locked(const std::filesystem::path& folder, bool broken, const Stored& stored);

  FolderResolver folder_;
  const Clock& clock_;
};

}  // namespace qv
