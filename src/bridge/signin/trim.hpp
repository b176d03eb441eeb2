// Trimming Unicode white space from both ends of a UTF-8 text.
#pragma once

#include <string_view>

#include "common/text.hpp"

namespace qv::bridge {

inline std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto d = text::decode_at(s, start);
    if (!text::is_white_space(d.value)) break;
    start += d.length;
  }
  std::size_t end = start;
  for (std::size_t pos = start; pos < s.size();) {
    auto d = text::decode_at(s, pos);
    pos += d.length;
    if (!text::is_white_space(d.value)) end = pos;
  }
  return s.substr(start, end - start);
}

}  // namespace qv::bridge
