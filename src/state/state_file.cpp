#include "state/state_file.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "common/files.hpp"

namespace qv {
namespace fs = std::filesystem;
using json::Json;
using json::OrderedJson;

namespace {

// Far above any real state file; a bigger one is not ours.
constexpr std::size_t state_file_limit = 1 << 20;

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

// The record last read or written, so that a command run on every server
// call (the request signature) does not read and parse the file each time.
// The file is only ever replaced through a temporary file, so its stamp
// tells a rewrite from the copy; a stamp less than two seconds old stands
// only when this process wrote the file, since a rewrite in place within one
// tick of the clock could leave it as it was. A missing file is a stamp too.
struct KeptState {
  fs::path folder;
  std::optional<files::FileStamp> stamp;
  bool written_here = false;
  Stored stored;

  bool stands_for(const fs::path& now_folder, const std::optional<files::FileStamp>& now) const {
    if (folder != now_folder || stamp != now) return false;
    return written_here || !now || files::stamp_settled(*now);
  }
};

std::mutex& kept_mutex() {
  static std::mutex m;
  return m;
}

std::optional<KeptState>& kept_state() {
  static std::optional<KeptState> kept;
  return kept;
}

Result<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (const std::string* s = json::as_string(*it)) return std::optional<std::string>(*s);
  return err(json::invalid_type(*it, "a string"));
}

void put_optional_text(OrderedJson& out, const char* key, const std::optional<std::string>& value) {
  if (value)
    out[key] = *value;
  else
    out[key] = nullptr;
}

}  // namespace

Result<DeviceState, std::string> parse_device_state(const Json& value) {
  if (!value.is_object()) return err(json::invalid_type(value, "struct DeviceState"));
  DeviceState d;
  d.tier = QV_TRY(json::string_field(value, "tier"));
  d.api_origin = QV_TRY(json::string_field(value, "api_origin"));
  d.device_id = QV_TRY(json::string_field(value, "device_id"));
  d.name = QV_TRY(json::string_field(value, "name"));
  d.key_storage = QV_TRY(json::string_field(value, "key_storage"));
  return d;
}

Result<Stored, std::string> parse_stored(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return err(std::move(parsed).error().message);
  const Json& v = *parsed;
  if (!v.is_object()) return err(json::invalid_type(v, "struct Stored"));
  Stored s;
  if (auto it = v.find("device"); it != v.end() && !it->is_null()) s.device = QV_TRY(parse_device_state(*it));
  s.active_key = QV_TRY(optional_text(v, "active_key"));
  s.pending_key = QV_TRY(optional_text(v, "pending_key"));
  if (auto it = v.find("agent_tools"); it != v.end()) {
    auto on = json::as_bool(*it);
    if (!on) return err(json::invalid_type(*it, "a boolean"));
    s.agent_tools = *on;
  }
  return s;
}

bool accepted_api_origin(std::string_view origin) {
  for (const char* host : {build::console_host, build::api_host}) {
    if (origin == fmt::format("https://{}", host)) return origin.find("api.") != std::string_view::npos;
  }
  return false;
}

std::string format_stored(const Stored& s) {
  OrderedJson out = OrderedJson::object();
  if (s.device)
    out["device"] = device_state_json<OrderedJson>(*s.device);
  else
    out["device"] = nullptr;
  put_optional_text(out, "active_key", s.active_key);
  put_optional_text(out, "pending_key", s.pending_key);
  if (s.agent_tools) out["agent_tools"] = true;
  return json::dump_pretty(out);
}

StateRead read_state_file(const fs::path& folder) {
  auto bytes = files::read_file_bounded(folder / state_file_name, state_file_limit);
  if (!bytes) {
    bool missing = bytes.error() == std::errc::no_such_file_or_directory;
    return StateRead{Stored{}, !missing};
  }
  if (bytes->size() > state_file_limit) return StateRead{Stored{}, true};
  auto parsed = parse_stored(as_text(*bytes));
  if (!parsed) return StateRead{Stored{}, true};
  return StateRead{std::move(parsed).value(), false};
}

StateFile::StateFile(FolderResolver folder, const Clock& clock) : folder_(std::move(folder)), clock_(clock) {}

AppResult<fs::path> StateFile::state_file_path() const {
  fs::path folder = QV_TRY(folder_());
  return folder / state_file_name;
}

Stored StateFile::load_stored() const {
  auto folder = folder_();
  if (!folder) return Stored{};
  // Taken before the read: a change made while it reads shows next time.
  const auto stamp = files::file_stamp(*folder / state_file_name);
  {
    std::lock_guard lock(kept_mutex());
    auto& kept = kept_state();
    if (stamp && kept && kept->stands_for(*folder, *stamp)) return kept->stored;
  }
  StateRead read = read_state_file(*folder);
  std::lock_guard lock(kept_mutex());
  auto& kept = kept_state();
  // A file that could not be read or stamped is read afresh every time.
  if (stamp && !read.broken)
    kept = KeptState{*folder, *stamp, false, read.stored};
  else
    kept.reset();
  return read.stored;
}

Status<AppError> StateFile::save_stored(const Stored& stored) {
  std::lock_guard lock(state_mutex());
  fs::path folder = QV_TRY(folder_());
  return write_locked(folder, read_state_file(folder).broken, stored);
}

Status<AppError> StateFile::update(const std::function<Status<AppError>(Stored&)>& change) {
  std::lock_guard lock(state_mutex());
  fs::path folder = QV_TRY(folder_());
  StateRead read = read_state_file(folder);
  QV_TRY(change(read.stored));
  return write_locked(folder, read.broken, read.stored);
}

Status<AppError> StateFile::write_locked(const fs::path& folder, bool broken, const Stored& stored) {
  const fs::path target = folder / state_file_name;
  if (broken) {
    // Several broken saves within one second keep every copy.
    fs::path aside = folder / fmt::format("{}{}", state_bad_prefix, clock_.unix_now());
    for (int n = 1; fs::exists(fs::symlink_status(aside)); ++n)
      aside = folder / fmt::format("{}{}-{}", state_bad_prefix, clock_.unix_now(), n);
    std::error_code ec;
    fs::rename(target, aside, ec);
    if (ec) return err(AppError::io(ec));
  }
  files::WriteOptions options;
  options.temp_name = std::string(state_temp_name);
  auto written = files::write_file_atomic(target, format_stored(stored), options);
  std::lock_guard lock(kept_mutex());
  auto& kept = kept_state();
  kept.reset();
  if (!written) return err(AppError::io(written.error()));
  if (auto stamp = files::file_stamp(target); stamp && *stamp) kept = KeptState{folder, *stamp, true, stored};
  return ok_unit;
}

}  // namespace qv
