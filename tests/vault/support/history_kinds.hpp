// Equality of two share-history stores that also holds the kinds of the
// conditions' values apart: ShareRow's own == takes 1, 1u and 1.0 for one
// value. For the tests and the fuzz target that compare the store's two
// readers.
#pragma once

#include <cstddef>

#include "common/testing/json_kinds.hpp"
#include "vault/share_history.hpp"

namespace qv::testing {

inline bool same_history_store(const vault::HistoryStore& a, const vault::HistoryStore& b) {
  if (!(a == b)) return false;
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    const auto& x = a.events[i].conditions;
    if (x && !same_json(*x, *b.events[i].conditions)) return false;
  }
  return true;
}

}  // namespace qv::testing
