// Hand-over between bridge versions: a bridge whose executable was updated on
// disk hands its agent connection to the updated one at a quiet moment, and a
// bridge started with a previous one's hand-over takes it over.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <vector>

#include "bridge/mcp_approvals.hpp"
#include "bridge/mcp_tools.hpp"

namespace qv::bridge {

// What the hand-over watcher compares: the executable's size and last-write
// time (absent when the file system gives none).
struct ExeStamp {
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ns;
  bool operator==(const ExeStamp&) const = default;
};

// The stamp of a file; none for a folder, a symbolic link or an unreadable path.
std::optional<ExeStamp> exe_stamp_of(const std::string& path);

// The input handed over is at most this long; with more, no attempt is made.
inline constexpr std::size_t max_handover_input = 524'288;

// What a bridge hands to the updated one, and what that one takes over.
struct HandoverInput {
  // The line not answered yet, with its line feed, and every byte read after it.
  std::string input;
  // The held map as compact JSON, keys ascending; "" when none is held.
  std::string held_tools;
  // The approvals still pending, oldest first.
  std::vector<PendingApproval> approvals;
};

// The environment variables that carry a hand-over to the updated bridge.
std::vector<std::pair<std::string, std::string>> handover_variables(const HandoverInput& handed);

// What a previous bridge handed over through the environment. Bad values
// count as absent.
struct HandedOver {
  std::optional<FingerprintMap> held;
  // The input it had read and not answered, served before standard input.
  std::optional<std::string> input;
  std::vector<PendingApproval> approvals;
};

// Reads and removes the hand-over variables.
HandedOver take_handover(const std::function<std::optional<std::string>(const char* name)>& take_env);

// Why a hand-over step came back: an I/O error's kind ("unsupported",
// "NotFound", …) and its message.
struct HandoverFailure {
  std::string kind;
  std::string message;
};

// Hands the connection over; returns only when that failed (a successful
// step does not come back: the process is the updated bridge then).
using HandoverStep = std::function<HandoverFailure(const HandoverInput&)>;

// The step where nothing can take over: it always fails, unsupported.
HandoverFailure no_handover(const HandoverInput&);

// The step of this platform: runs the updated executable at `exe_path` in the
// mode `mcp` in this process, with the hand-over variables, on the same
// standard input and output.
HandoverStep exec_handover(std::string exe_path);

// Notices that the executable changed since the server started. Used by the
// reader thread only.
class HandoverWatcher {
 public:
  // Reads the stamp at start; without one there is no watcher and no attempt.
  explicit HandoverWatcher(std::function<std::optional<ExeStamp>()> stamp);

  // True once: when nothing was tried yet, the executable's stamp now differs
  // from the one at start and the input to hand over fits. A stamp that cannot
  // be read now counts as unchanged.
  bool due(std::size_t input_bytes);

 private:
  std::function<std::optional<ExeStamp>()> stamp_;
  std::optional<ExeStamp> start_;
  bool tried_ = false;
};

}  // namespace qv::bridge
