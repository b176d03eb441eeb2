#include "bridge/mcp_handover.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "bridge/signin/trim.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"

namespace qv::bridge {

std::optional<ExeStamp> exe_stamp_of(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  ExeStamp stamp;
  stamp.size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  auto mtime = fs::last_write_time(path, ec);
  if (!ec) stamp.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  return stamp;
}

HandedOver take_handover(const std::function<std::optional<std::string>(const char* name)>& take_env) {
  HandedOver out;
  if (!take_env) return out;
  if (auto held_text = take_env("QUOREL_BRIDGE_HELD_TOOLS")) {
    auto parsed = json::parse_strict(*held_text);
    if (parsed && parsed->is_object() &&
        std::all_of(parsed->begin(), parsed->end(), [](const Json& v) { return v.is_string(); })) {
      FingerprintMap prints;
      for (auto it = parsed->begin(); it != parsed->end(); ++it) prints[it.key()] = it.value().get<std::string>();
      out.held = std::move(prints);
    }
  }
  if (auto handed = take_env("QUOREL_BRIDGE_HANDOVER")) {
    if (auto bytes = encoding::base64_decode(trim_white_space(*handed))) out.input = to_string(*bytes);
  }
  return out;
}

HandoverWatcher::HandoverWatcher(std::function<std::optional<ExeStamp>()> stamp) : stamp_(std::move(stamp)) {
  if (stamp_) start_ = stamp_();
}

bool HandoverWatcher::due(std::size_t input_bytes) {
  if (!start_ || tried_) return false;
  auto now = stamp_();
  if (!now || *now == *start_) return false;
  if (input_bytes > max_handover_input) return false;
  tried_ = true;
  return true;
}

}  // namespace qv::bridge
