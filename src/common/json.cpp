#include "common/json.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <iterator>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/json_bulk.hpp"
#include "common/text.hpp"

namespace qv::json {
namespace {

// An input iterator over the text that records how far the lexer has read,
// so our own refusals (duplicate key, depth) can say where they stopped.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char* base, std::size_t* read) : p_(p), base_(base), read_(read) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (read_) *read_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* read_ = nullptr;
};

std::string strip_exception_prefix(const std::string& what) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what[0] == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

// Builds the value like nlohmann's own DOM parser, with our refusals.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  StrictBuilder(const std::size_t* read, bool keep_number_text) : read_(read), keep_number_text_(keep_number_text) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) {
    // Only "-0" reaches here as zero: "0" is an unsigned number.
    if (keep_number_text_ && v == 0) return put(number_text("-0"));
    return put(J(v));
  }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  // `text` is the number as written; an integer too large for 64 bits
  // arrives here too.
  bool number_float(number_float_t v, const string_t& text) {
    if (!std::isfinite(v)) return fail("number out of range");
    if (keep_number_text_) return put(number_text(text));
    return put(J(v));
  }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (!open(J(nlohmann::json::value_t::object))) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    // A small object is searched where it stands; a large one gets a set of
    // its keys, so that many keys cost no more than linear time.
    const J& object = *stack_.back();
    auto& seen = keys_.back();
    bool repeated;
    if (object.size() < small_object) {
      repeated = object.contains(k);
    } else {
      if (seen.empty())
        for (const auto& [name, value] : object.items()) seen.insert(name);
      repeated = !seen.insert(k).second;
    }
    if (repeated) return fail(fmt::format("duplicate key \"{}\"", k));
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(J(nlohmann::json::value_t::array)); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) error_ = JsonError{strip_exception_prefix(ex.what()), position > 0 ? position - 1 : 0};
    return false;
  }

  std::optional<JsonError> error() const { return error_; }
  J take() { return std::move(root_); }

 private:
  bool fail(std::string message) {
    error_ = JsonError{std::move(message), *read_};
    return false;
  }
  static J number_text(const string_t& text) {
    return J::binary(typename binary_t::container_type(text.begin(), text.end()), number_text_subtype);
  }
  // Places a value where the parser is: the root, the next array element or
  // the value of the pending key. Answers where it went.
  J* place(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    auto& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(J&& v) {
    place(std::move(v));
    return true;
  }
  bool open(J&& container) {
    if (stack_.size() >= max_depth) return fail(fmt::format("nesting deeper than {} levels", max_depth));
    stack_.push_back(place(std::move(container)));
    return true;
  }

  static constexpr std::size_t small_object = 16;

  const std::size_t* read_;
  bool keep_number_text_;
  J root_;
  std::vector<J*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  string_t key_;
  std::optional<JsonError> error_;
};

// A byte-order mark, and a raw NUL anywhere: both lexers would take a NUL
// for the end of input and answer the value before it, dropping whatever
// follows.
std::optional<JsonError> refused_bytes(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return JsonError{"a byte-order mark is not JSON", 0};
  if (auto nul = text.find('\0'); nul != std::string_view::npos) return JsonError{"a NUL byte is not JSON", nul};
  return std::nullopt;
}

template <class J>
Result<J, JsonError> parse_with(std::string_view text, bool keep_number_text = false) {
  if (auto refused = refused_bytes(text)) return err(*refused);
  std::size_t read = 0;
  StrictBuilder<J> builder(&read, keep_number_text);
  CountingIterator first(text.data(), text.data(), &read);
  CountingIterator last(text.data() + text.size(), text.data(), nullptr);
  bool ok = false;
  try {
    ok = J::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return err(JsonError{strip_exception_prefix(e.what()), read});
  }
  if (!ok) {
    if (auto e = builder.error()) return err(*e);
    return err(JsonError{"unreadable JSON", read});
  }
  return builder.take();
}

template <class J>
Result<J, JsonError> parse_bulk_with(std::string_view text) {
  if (auto refused = refused_bytes(text)) return err(*refused);
  std::size_t read = 0;
  StrictBuilder<J> builder(&read, false);
  // What it refuses the strict reader reads again and decides, so a
  // refusal carries the strict reader's words. A store's own text is never
  // refused.
  if (!bulk_sax_parse(text, builder)) return parse_with<J>(text);
  return builder.take();
}

// The shell's reader writes a float as its shortest round-trip digits, with
// its own choice between plain and exponent form.
std::string shortest_float_text(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp10 = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // position of the decimal point after the first `kk` digits
  int k = kk - length;
  std::string out = sign;
  if (0 <= k && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

// A string as the shell's reader quotes it in its messages: quoted, with
// \t \r \n \\ \" \0 and \u{..} for other control characters.
std::string quoted_for_message(const std::string& s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto d = text::decode_at(s, pos);
    pos += d.length;
    switch (d.value) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 0: out += "\\0"; break;
      default:
        if (text::is_control(d.value))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.value));
        else
          text::append_utf8(out, d.value);
    }
  }
  out += '"';
  return out;
}

template <class J>
std::string dump_with(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// dump_pretty's layout, by hand, so that kept number texts come out as
// they went in.
void write_pretty_keeping_numbers(std::string& out, const Json& value, std::size_t depth) {
  auto indent = [&out](std::size_t level) { out.append(level * 2, ' '); };
  switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array: {
      const bool object = value.is_object();
      if (value.empty()) {
        out += object ? "{}" : "[]";
        return;
      }
      out += object ? "{\n" : "[\n";
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out += ",\n";
        indent(depth + 1);
        if (object) {
          out += dump_with(Json(it.key()), -1);
          out += ": ";
        }
        write_pretty_keeping_numbers(out, *it, depth + 1);
      }
      out += '\n';
      indent(depth);
      out += object ? '}' : ']';
      return;
    }
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      if (bytes.has_subtype() && bytes.subtype() == number_text_subtype) {
        out.append(bytes.begin(), bytes.end());
        return;
      }
      break;
    }
    default: break;
  }
  out += dump_with(value, -1);
}

}  // namespace

Result<Json, JsonError> parse_strict(std::string_view text) { return parse_with<Json>(text); }
Result<OrderedJson, JsonError> parse_strict_ordered(std::string_view text) {
  return parse_with<OrderedJson>(text);
}
Result<Json, JsonError> parse_strict_keeping_numbers(std::string_view text) { return parse_with<Json>(text, true); }
Result<Json, JsonError> parse_strict_bulk(std::string_view text) { return parse_bulk_with<Json>(text); }
Result<OrderedJson, JsonError> parse_strict_bulk_ordered(std::string_view text) {
  return parse_bulk_with<OrderedJson>(text);
}

std::string dump_pretty_keeping_numbers(const Json& value) {
  std::string out;
  write_pretty_keeping_numbers(out, value, 0);
  return out;
}

namespace {

// The length of the valid UTF-8 sequence that starts at `pos` with a byte
// of 0x80 or above; 0 when it is not one.
std::size_t valid_sequence_at(std::string_view bytes, std::size_t pos) {
  const auto d = text::decode_at(bytes, pos);
  if (d.value == 0xFFFD && !(d.length == 3 && bytes.substr(pos, 3) == "\xEF\xBF\xBD")) return 0;
  return d.length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Stores are mostly ASCII: sixteen bytes at a time while no high bit is
    // set.
    if (pos + 16 <= bytes.size()) {
      std::uint64_t words[2];
      std::memcpy(words, bytes.data() + pos, 16);
      if (((words[0] | words[1]) & 0x8080808080808080u) == 0) {
        pos += 16;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(bytes[pos]);
    if (c < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = valid_sequence_at(bytes, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto d = text::decode_at(bytes, pos);
    text::append_utf8(out, d.value);
    pos += d.length;
  }
  return out;
}

namespace {

// What append_quoted does with each byte: copy it, escape it, or check the
// UTF-8 sequence it starts.
enum class QuotedByte : unsigned char { plain, escaped, multibyte };
constexpr std::array<QuotedByte, 256> quoted_bytes = [] {
  std::array<QuotedByte, 256> table{};
  for (std::size_t c = 0; c < 256; ++c)
    table[c] = c < 0x20 || c == '"' || c == '\\' ? QuotedByte::escaped
               : c >= 0x80                       ? QuotedByte::multibyte
                                                 : QuotedByte::plain;
  return table;
}();

constexpr std::uint64_t each_byte(std::uint8_t b) { return 0x0101010101010101u * b; }

// Whether some byte of the eight at `p` is a control character, '"', '\\'
// or not ASCII. A zero byte of x makes (x - 1s) & ~x set its high bit; a
// borrow may mark a byte above a true hit too, which only makes the caller
// look byte by byte where it had to anyway.
bool needs_a_look(const char* p) {
  std::uint64_t x = 0;
  std::memcpy(&x, p, 8);
  constexpr std::uint64_t high = each_byte(0x80);
  const std::uint64_t quote = x ^ each_byte('"');
  const std::uint64_t slash = x ^ each_byte('\\');
  const std::uint64_t control = (x - each_byte(0x20)) & ~x;
  const std::uint64_t hits = ((quote - each_byte(1)) & ~quote) | ((slash - each_byte(1)) & ~slash) | control | x;
  return (hits & high) != 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto mark = out.size();
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Eight bytes at a time while none needs an escape or a look at its
    // UTF-8.
    if (i + 8 <= text.size() && !needs_a_look(text.data() + i)) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    switch (quoted_bytes[c]) {
      case QuotedByte::plain: ++i; continue;
      case QuotedByte::multibyte: {
        const std::size_t length = valid_sequence_at(text, i);
        if (length == 0) {
          // The writer's own replacement of invalid UTF-8 is the rule there.
          out.resize(mark);
          out += dump_with(Json(std::string(text)), -1);
          return;
        }
        i += length;
        continue;
      }
      case QuotedByte::escaped: break;
    }
    out.append(text.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out += ',';
        append_quoted(out, it.key());
        out += ':';
        append_compact(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ',';
        append_compact(out, value[i]);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: append_quoted(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: {
      char digits[24];
      const auto r = value.is_number_unsigned()
                         ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>())
                         : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
      out.append(digits, r.ptr);
      return;
    }
    // Doubles in the writer's own shortest digits, and what JSON text
    // never holds, as the writer writes them.
    default: out += dump_with(value, -1); return;
  }
}

std::string dump_compact(const Json& value) { return dump_with(value, -1); }
std::string dump_compact(const OrderedJson& value) { return dump_with(value, -1); }
std::string dump_pretty(const Json& value) { return dump_with(value, 2); }
std::string dump_pretty(const OrderedJson& value) { return dump_with(value, 2); }

namespace {
void replace_bytes(OrderedJson& value) {
  if (is_bytes(value)) {
    value = encoding::base64_encode(ByteView(value.get_binary()));
  } else if (value.is_structured()) {
    for (auto& element : value) replace_bytes(element);
  }
}
}  // namespace

OrderedJson with_base64_bytes(OrderedJson value) {
  replace_bytes(value);
  return value;
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", shortest_float_text(value.get<double>()));
    case Json::value_t::string: return "string " + quoted_for_message(value.get_ref<const std::string&>());
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    case Json::value_t::binary: return is_bytes(value) ? "bytes" : "byte array";
    case Json::value_t::discarded: return "nothing";
  }
  return "nothing";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(value), expected);
}

std::optional<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // "-0" is read as a signed zero; the shell's reader takes it as 0 too.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  return std::nullopt;
}

const std::string* as_string(const Json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

std::optional<bool> as_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::nullopt;
}

std::string u64_detail(const Json& value) {
  if (value.is_number_integer()) return invalid_value(value, "u64");
  return invalid_type(value, "u64");
}

namespace {
const Json* find_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
}  // namespace

Result<std::string, std::string> string_field(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (!v) return err(missing_field(key));
  if (auto s = as_string(*v)) return *s;
  return err(invalid_type(*v, "a string"));
}

Result<std::uint64_t, std::string> u64_field(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (!v) return err(missing_field(key));
  if (auto n = as_u64(*v)) return *n;
  return err(u64_detail(*v));
}

Result<bool, std::string> bool_field(const Json& object, std::string_view key) {
  const Json* v = find_field(object, key);
  if (!v) return err(missing_field(key));
  if (auto b = as_bool(*v)) return *b;
  return err(invalid_type(*v, "a boolean"));
}

}  // namespace qv::json
