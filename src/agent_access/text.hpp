// Small text rules shared by the grant checks and the matchers.
#pragma once

#include <string>
#include <string_view>

namespace qv::agent_access {

// Removes Unicode white space (the White_Space property) at both ends of a
// UTF-8 text. Bytes that are not valid UTF-8 are left in place.
std::string_view trim_space(std::string_view text);

// clean_label: control characters (U+0000 to U+001F, U+007F to U+009F)
// dropped, words split at Unicode white space joined by one space, at most
// `limit` characters kept.
std::string clean_label(std::string_view text, std::size_t limit = 120);

// 1 to 200 bytes, each from 0x21 to 0x7E.
bool is_token_text(std::string_view text);

}  // namespace qv::agent_access
