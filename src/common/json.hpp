// The one strict JSON reader for outside input, and the writers.
//
// Every JSON text that comes from outside the process (files, IPC arguments,
// peers, servers) is read through parse_strict. On top of RFC 8259 it
// refuses what would otherwise be read in two ways: a key twice in one
// object, a byte-order mark, a raw NUL byte anywhere (only the \u0000 escape
// is JSON), nesting deeper than 128 levels, text after the value, and
// invalid UTF-8. Numbers keep their exact kind: a non-negative
// integer is number_unsigned, a negative one number_integer, anything with a
// fraction or exponent (or out of 64-bit range) number_float, so a reader
// can refuse 1.0 where it wants an integer.
//
// nlohmann's writer throws on invalid UTF-8 in a string; text from the
// system (file names, environment, host names) goes through valid_utf8
// before it becomes a JSON value. The dump helpers never throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace qv::json {

using Json = nlohmann::json;
// For writers whose key order is fixed by a format: keys stay in insertion
// order.
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t max_depth = 128;

struct JsonError {
  std::string message;
  // Byte offset into the input where reading stopped.
  std::size_t offset = 0;
  bool operator==(const JsonError&) const = default;
};

Result<Json, JsonError> parse_strict(std::string_view text);
// Same rules; the object keys keep the order of the text.
Result<OrderedJson, JsonError> parse_strict_ordered(std::string_view text);

// The same rules and the same values, read through RapidJSON: several times
// faster, for the large texts of this computer's own stores. A text it
// refuses is read again by parse_strict, whose answer stands.
Result<Json, JsonError> parse_strict_bulk(std::string_view text);
Result<OrderedJson, JsonError> parse_strict_bulk_ordered(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
// The bytes with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid subpart, as the Unicode standard recommends).
std::string valid_utf8(std::string_view bytes);

// Compact form: no white space at all.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// Two spaces per level, one key per line, ": " between key and value, "{}"
// and "[]" for empty containers, no line feed at the end; strings escaped as
// JSON requires and otherwise written in UTF-8 as they are.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// Appends `text` as a JSON string, exactly as dump_compact writes it
// (quotes, the two-character escapes, \u00xx for other control characters,
// everything else as it is), copying runs of plain bytes at once: for writers
// of large records that build their text directly.
void append_quoted(std::string& out, std::string_view text);
// Appends `value` exactly as dump_compact writes it, strings through
// append_quoted: for the same writers.
void append_compact(std::string& out, const Json& value);

// Documents that belong to the person and that we rewrite (the AI agents'
// configuration files) must come back with every value we did not ask to
// change. A double cannot carry every number a text can: integers beyond 64
// bits and long fractions lose digits, and the writer turns 1e3 into
// 1000.0. This reader (the strict rules above) therefore keeps each number
// that is not an exact 64-bit integer, and "-0", as the text it was written
// in: a binary value of subtype number_text_subtype, which JSON text itself
// can never produce. dump_pretty_keeping_numbers writes those texts back as
// they were and is otherwise dump_pretty. Such a number equals no other
// value, so comparisons against values we build stay exact.
inline constexpr std::uint8_t number_text_subtype = 0x4e;
Result<Json, JsonError> parse_strict_keeping_numbers(std::string_view text);
std::string dump_pretty_keeping_numbers(const Json& value);

// A file's bytes inside a value: a binary of this subtype, which JSON text
// never produces. The page's own path for file bytes hands them to a command
// this way, and a command answers them this way; the page always reads them
// as standard padded base64 text (with_base64_bytes), whichever way they
// travelled.
inline constexpr std::uint8_t bytes_subtype = 0x62;
// Takes the bytes over without a copy.
template <class J>
J bytes_value(Bytes&& bytes) {
  return J::binary(std::move(bytes), bytes_subtype);
}
inline bool is_bytes(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == bytes_subtype;
}
inline bool is_bytes(const OrderedJson& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == bytes_subtype;
}
// The value with every bytes value, at any depth, replaced by its base64 text.
OrderedJson with_base64_bytes(OrderedJson value);

// Descriptions of a value that a reader did not expect, so the
// argument errors read the same as the shell's: `string "x"`,
// `integer \`-1\``, `floating point \`1.5\``, `boolean \`true\``, `null`,
// `map`, `sequence`.
std::string describe_unexpected(const Json& value);
// "invalid type: {describe_unexpected}, expected {expected}".
std::string invalid_type(const Json& value, std::string_view expected);
// "invalid value: {describe_unexpected}, expected {expected}".
std::string invalid_value(const Json& value, std::string_view expected);

// The detail for a value that is not a u64: "invalid value: integer `-1`,
// expected u64" for a negative integer, else "invalid type: ..., expected u64".
std::string u64_detail(const Json& value);

// Exact readers of one value: nothing when the value has another kind.
// as_u64 takes only number_unsigned (never a float such as 1.0).
std::optional<std::uint64_t> as_u64(const Json& value);
std::optional<std::int64_t> as_i64(const Json& value);
const std::string* as_string(const Json& value);
std::optional<bool> as_bool(const Json& value);

// Reads `key` of `object` as one of these kinds with the shell's wording of the detail
// on failure ("missing field `key`" when it is absent).
Result<std::string, std::string> string_field(const Json& object, std::string_view key);
Result<std::uint64_t, std::string> u64_field(const Json& object, std::string_view key);
Result<bool, std::string> bool_field(const Json& object, std::string_view key);

}  // namespace qv::json
