/*
 * Lets a running process notice that its executable changed and pass its unfinished work to the
 * new one through environment variables. HandoverWatcher decides when an attempt is due,
 * handover_variables encodes the state, and exec_handover starts the executable. On the other side
 * take_handover reads the same three variables back. The writing and reading halves must agree on
 * names and shapes, since the two ends may be different builds.
 */
#include "bridge/mcp_handover.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "bridge/signin/trim.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "platform/reexec.hpp"

namespace qv::bridge {

std::optional<ExeStamp> exe_stamp_of(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Asks about the path itself without following a link, so a symbolic link fails the regular-file
  // test.
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  ExeStamp stamp;
  stamp.size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  // A missing write time does not fail the stamp; the size alone is then compared.
  auto mtime = fs::last_write_time(path, ec);
  if (!ec) stamp.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  return stamp;
}

namespace {

constexpr const char* held_tools_variable = "QUOREL_BRIDGE_HELD_TOOLS";
constexpr const char* input_variable = "QUOREL_BRIDGE_HANDOVER";
constexpr const char* approvals_variable = "QUOREL_BRIDGE_APPROVALS";

// [{"approval_id","call_key"}, …], oldest first; none for any other shape.
std::optional<std::vector<PendingApproval>> approvals_from(const std::string& text) {
  auto parsed = json::parse_strict(text);
  // A list longer than the ledger's 32 entries is refused whole, not cut short.
  if (!parsed || !parsed->is_array() || parsed->size() > ApprovalLedger::max_pending) return std::nullopt;
  std::vector<PendingApproval> out;
  for (const auto& entry : *parsed) {
    const std::string* id = json::as_string(member(entry, "approval_id"));
    const std::string* key = json::as_string(member(entry, "call_key"));
    // One bad entry rejects the whole list, and an extra member counts as bad. A new field in
    // PendingApproval would need this count changed too.
    if (!entry.is_object() || entry.size() != 2 || !id || !key || id->empty()) return std::nullopt;
    out.push_back({*id, *key});
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> handover_variables(const HandoverInput& handed) {
  // The input is sent even when empty, as its presence tells the receiver that a hand-over took
  // place. Base64 is needed because an environment value cannot carry a zero byte.
  std::vector<std::pair<std::string, std::string>> out = {{input_variable, encoding::base64_encode(handed.input)}};
  if (!handed.held_tools.empty()) out.emplace_back(held_tools_variable, handed.held_tools);
  if (!handed.approvals.empty()) {
    Json list = Json::array();
    for (const auto& p : handed.approvals) list.push_back(Json{{"approval_id", p.approval_id}, {"call_key", p.call_key}});
    out.emplace_back(approvals_variable, json::dump_compact(list));
  }
  return out;
}

HandedOver take_handover(const std::function<std::optional<std::string>(const char* name)>& take_env) {
  HandedOver out;
  if (!take_env) return out;
  if (auto held_text = take_env(held_tools_variable)) {
    auto parsed = json::parse_strict(*held_text);
    if (parsed && parsed->is_object() &&
        std::all_of(parsed->begin(), parsed->end(), [](const Json& v) { return v.is_string(); })) {
      // Reached when each value is a string; a single other value leaves the map absent.
      FingerprintMap prints;
      for (auto it = parsed->begin(); it != parsed->end(); ++it) prints[it.key()] = it.value().get<std::string>();
      out.held = std::move(prints);
    }
  }
  if (auto approvals_text = take_env(approvals_variable))
    if (auto approvals = approvals_from(*approvals_text)) out.approvals = std::move(*approvals);
  if (auto handed = take_env(input_variable)) {
    // Input that does not decode stays absent, while the approvals and held map read above are
    // kept.
    if (auto bytes = encoding::base64_decode(trim_white_space(*handed))) out.input = to_string(*bytes);
  }
  return out;
}

HandoverFailure no_handover(const HandoverInput&) { return {"unsupported", "no handover here"}; }

HandoverStep exec_handover(std::string exe_path) {
  return [exe_path = std::move(exe_path)](const HandoverInput& handed) -> HandoverFailure {
    // A return from this call means the process was not replaced, so the result is reported as a
    // failure.
    auto error = platform::reexec_with(exe_path, {exe_path, "mcp"}, handover_variables(handed));
    return {files::io_error_kind(error), error.message()};
  };
}

HandoverWatcher::HandoverWatcher(std::function<std::optional<ExeStamp>()> stamp) : stamp_(std::move(stamp)) {
  // Without a stamp function start_ stays empty, and due() then returns before it would call
  // stamp_.
  if (stamp_) start_ = stamp_();
}

bool HandoverWatcher::due(std::size_t input_bytes) {
  if (!start_ || tried_) return false;
  auto now = stamp_();
  if (!now || *now == *start_) return false;
  // Too much input does not use up the one attempt: with 524,289 bytes waiting this answers false,
  // and a later call with less can still succeed.
  if (input_bytes > max_handover_input) return false;
  // Set before the caller tries, so a failed hand-over is not repeated on each following line.
  tried_ = true;
  return true;
}

}  // namespace qv::bridge
