// UTF-8 text helpers and the cleaning of outside text.
//
// Texts are UTF-8 byte strings. Where a function walks characters, a
// character is one Unicode scalar value; an invalid byte sequence counts as
// one U+FFFD (and is written as U+FFFD when copied), so nothing here can
// produce invalid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::text {

// Next scalar value of `s` at byte `pos`: the value and the bytes it takes
// (an invalid sequence gives U+FFFD and the length of its maximal invalid
// subpart, at least 1). `pos` must be below s.size().
struct Decoded {
  char32_t value;
  std::size_t length;
};
Decoded decode_at(std::string_view s, std::size_t pos);

void append_utf8(std::string& out, char32_t value);

// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
// Unicode White_Space.
bool is_white_space(char32_t c);
// The text without Unicode white space at either end. Bytes that are not
// valid UTF-8 are not white space and stay.
std::string_view trim_white_space(std::string_view s);

// Appends to `target`, in order, the characters of `source` that are not
// control characters, stopping once `n` characters have been appended.
// Dropped characters do not count towards `n`.
void push_clean_text(std::string& target, std::string_view source, std::size_t n);

// Number of characters.
std::size_t char_count(std::string_view s);
// The first `n` characters (the whole text when it has fewer).
std::string_view first_chars(std::string_view s, std::size_t n);
// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes);

}  // namespace qv::text
