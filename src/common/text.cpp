/*
 * Walks UTF-8 text one code point at a time, to trim, filter, count or cut it. Every walk steps by
 * the length decode_at returns, which is at least 1 even for malformed bytes, so the loops end and
 * cuts fall between decoded units. The functions returning views point into the caller's bytes,
 * which must outlive them.
 */
#include "common/text.hpp"

namespace qv::text {

// The caller must keep pos below s.size(), as the first byte is read unchecked.
Decoded decode_at(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(pos);
  if (c < 0x80) return {c, 1};
  std::size_t need;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    // A lower second byte would be an overlong form of a value below 0x800; the 0xF0 and 0xF4
    // bounds likewise shut out overlong forms and values above 0x10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {0xFFFD, i};
    unsigned char b = byte(pos + i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The offending byte is not consumed: E2 82 41 gives U+FFFD with length 2, and 41 is then
    // decoded on its own.
    if (b < l || b > h) return {0xFFFD, i};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need + 1};
}

void append_utf8(std::string& out, char32_t v) {
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
  if (v < 0x80) {
    out += static_cast<char>(v);
  } else if (v < 0x800) {
    out += static_cast<char>(0xC0 | (v >> 6));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    out += static_cast<char>(0xE0 | (v >> 12));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (v >> 18));
    out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto d = decode_at(s, start);
    if (!is_white_space(d.value)) break;
    start += d.length;
  }
  // end moves only past characters that are not white space, so inner spaces stay: " a b " has
  // start 1 and end 4, giving "a b". All-white input gives an empty view.
  std::size_t end = start;
  for (std::size_t pos = start; pos < s.size();) {
    auto d = decode_at(s, pos);
    pos += d.length;
    if (!is_white_space(d.value)) end = pos;
  }
  return s.substr(start, end - start);
}

void push_clean_text(std::string& target, std::string_view source, std::size_t n) {
  std::size_t appended = 0, pos = 0;
  while (appended < n && pos < source.size()) {
    auto d = decode_at(source, pos);
    pos += d.length;
    // Skipped controls do not count towards n, while a malformed sequence is appended as U+FFFD
    // and does.
    if (is_control(d.value)) continue;
    append_utf8(target, d.value);
    ++appended;
  }
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0, pos = 0;
  while (pos < s.size()) {
    pos += decode_at(s, pos).length;
    ++count;
  }
  return count;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) pos += decode_at(s, pos).length;
  return s.substr(0, pos);
}

std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos + decode_at(s, pos).length;
    // Stops before a character that would cross the limit: "é" takes two bytes, so "aé" cut at 2
    // gives "a".
    if (next > max_bytes) break;
    pos = next;
  }
  return s.substr(0, pos);
}

}  // namespace qv::text
