/*
 * Appends one cleaned line to the diagnostic log, doing nothing when cleaning leaves no text or
 * there is no log folder.
 */
#include "bridge/bridge_log.hpp"

#include "platform/folders.hpp"
#include "state/diag_log.hpp"

namespace qv::bridge {

void diag_log_bridge(const platform::Environment& env, const Clock& clock, std::string_view text) {
  std::string clean = sanitize_log_line(text);
  if (clean.empty()) return;
  auto folder = platform::Folders(env).log_dir();
  if (!folder) return;
  (void)append_log_line(*folder, clean, clock.unix_now());
}

}  // namespace qv::bridge
