// RapidJSON's reader in front of a handler written for nlohmann's SAX
// interface, for readers of large texts with rules of their own (the strict
// builder, the device store's record reader): the same events, numbers of
// the same kinds, at several times the speed of nlohmann's lexer.
//
// Every translation unit that reads through RapidJSON includes it from
// here, so all of them agree on its size type.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

// Sizes as wide as the texts: a store's string may pass 4 GiB in principle.
#define RAPIDJSON_NO_SIZETYPEDEFINE
namespace rapidjson {
using SizeType = std::size_t;
}
// Plain runs of a string are scanned sixteen bytes at a time where the
// processor has SSE2 (every x86-64 one).
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include "common/json.hpp"

namespace qv::json {

namespace bulk_detail {

// Numbers come as their text and are read the way nlohmann's lexer reads
// them: an integer that fits 64 bits keeps its kind, anything else is a
// double by strtod, and one that does not fit a double is refused, as
// nlohmann's parser refuses it. Strings are checked for UTF-8 once decoded,
// as an escaped lone surrogate decodes to bytes that are not UTF-8: that
// one check stands for the reader's own, which would keep it from scanning
// plain runs in blocks.
template <class Sax>
class Events {
 public:
  using Ch = char;
  explicit Events(Sax& sax) : sax_(sax) {}

  bool Null() { return sax_.null(); }
  bool Bool(bool v) { return sax_.boolean(v); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, std::size_t n, bool) {
    text_.assign(s, n);
    if (text_.find_first_of(".eE") == std::string::npos) {
      const char* end = text_.data() + text_.size();
      if (text_[0] == '-') {
        std::int64_t v = 0;
        if (auto r = std::from_chars(text_.data(), end, v); r.ec == std::errc() && r.ptr == end)
          return sax_.number_integer(v);
      } else {
        std::uint64_t v = 0;
        if (auto r = std::from_chars(text_.data(), end, v); r.ec == std::errc() && r.ptr == end)
          return sax_.number_unsigned(v);
      }
    }
    const double v = std::strtod(text_.c_str(), nullptr);
    if (!std::isfinite(v)) return false;
    return sax_.number_float(v, text_);
  }
  bool String(const char* s, std::size_t n, bool) {
    if (!take(s, n)) return false;
    return sax_.string(text_);
  }
  bool Key(const char* s, std::size_t n, bool) {
    if (!take(s, n)) return false;
    return sax_.key(text_);
  }
  bool StartObject() { return sax_.start_object(std::size_t(-1)); }
  bool EndObject(std::size_t) { return sax_.end_object(); }
  bool StartArray() { return sax_.start_array(std::size_t(-1)); }
  bool EndArray(std::size_t) { return sax_.end_array(); }

 private:
  bool take(const char* s, std::size_t n) {
    const std::string_view v(s, n);
    if (!is_valid_utf8(v)) return false;
    text_.assign(v);
    return true;
  }

  Sax& sax_;
  std::string text_;
};

// RapidJSON's SSE2 scan of a string's plain run stops at bytes up to 0x19
// only, so it would take 0x1A to 0x1F for plain characters. None of them
// may stand raw anywhere in JSON; a text that holds one is left to
// nlohmann's lexer. Eight bytes at a time while none is below 0x20.
inline bool has_raw_control_past_0x19(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t x = 0;
    std::memcpy(&x, text.data() + i, 8);
    if ((((x - ones * 0x20) & ~x) & high) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k)
      if (static_cast<unsigned char>(text[k]) >= 0x1A && static_cast<unsigned char>(text[k]) < 0x20) return true;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x1A && static_cast<unsigned char>(text[i]) < 0x20) return true;
  return false;
}

}  // namespace bulk_detail

// Reads `text` through RapidJSON, handing its events to `sax`. The caller
// has refused a byte-order mark and NUL bytes already (RapidJSON, like
// nlohmann, would take a NUL for the end). False when RapidJSON refuses the
// text or `sax` stops; the two lexers differ at the edges (RapidJSON refuses
// 0e999999, whose value is 0), so a caller reads a refused text again with
// nlohmann's own parser and lets its answer stand. `sax` must stop nesting
// itself (at max_depth): the reader descends recursively.
template <class Sax>
bool bulk_sax_parse(std::string_view text, Sax& sax) {
  if (bulk_detail::has_raw_control_past_0x19(text)) return false;
  // Read in place from a copy: strings are decoded where they stand. The
  // block scans read aligned sixteen bytes, so the one that holds the
  // terminating NUL may reach fifteen past it: sixteen NULs end the text.
  std::string copy;
  copy.reserve(text.size() + 16);
  copy.append(text);
  copy.append(16, '\0');
  bulk_detail::Events<Sax> events(sax);
  rapidjson::Reader reader;
  rapidjson::InsituStringStream in(copy.data());
  // In place, neither strings nor numbers go through the reader's own stack.
  constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  return !reader.Parse<flags>(in, events).IsError();
}

}  // namespace qv::json
