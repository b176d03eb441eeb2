// `clipboard_copy_secret`: a secret on the clipboard, cleared after a delay
// of 5 to 120 seconds, but only while the clipboard still holds that same
// value, so that whatever the person copied meanwhile stays. Each copy has
// its own clear; a later copy does not cancel an earlier one. Only the
// value's SHA-256 is kept for the clear.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "ipc/app_error.hpp"
#include "vault/services.hpp"

namespace qv::vault {

inline constexpr std::uint64_t min_clear_seconds = 5;
inline constexpr std::uint64_t max_clear_seconds = 120;

std::chrono::seconds clear_delay(std::uint64_t clear_after_seconds);

// Writes the value and, once written, starts its clear; `done` gets the
// clipboard's error text as a Message, or success.
void clipboard_copy_secret(VaultServices& services, std::string value, std::uint64_t clear_after_seconds,
                           std::function<void(AppResult<Unit>)> done);

}  // namespace qv::vault
