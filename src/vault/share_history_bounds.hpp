// The bounds a share-history row is cleaned to, shared by the reader of any
// JSON text and the reader of the store's own written form, so that both
// keep exactly the same rows.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qv::vault::share_history_bounds {

inline constexpr std::size_t max_id_bytes = 200;
inline constexpr std::size_t max_at_bytes = 64;
// Characters, after control characters are dropped.
inline constexpr std::size_t max_clean_chars = 320;
// The conditions' compact text.
inline constexpr std::size_t max_conditions_bytes = 4096;
inline constexpr std::size_t max_fields = 64;
inline constexpr std::size_t max_position_bytes = 2048;
// The new rows one apply takes.
inline constexpr std::size_t max_page_events = 1000;

inline constexpr std::array<std::string_view, 13> event_kinds = {
    "shared",  "reshared", "accepted", "declined",     "changed",   "revoked", "removed",
    "ended",   "used",     "refused",  "item_changed", "suspended", "resumed"};

}  // namespace qv::vault::share_history_bounds
