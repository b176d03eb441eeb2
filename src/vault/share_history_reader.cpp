// The reader of the store's own written form. A store of 50,000 rows is
// about 25 MB of text; read into a JSON value first, its first apply after a
// start spends most of its time building and freeing that value. This
// reader takes the exact bytes history_store_text writes straight into rows
// and gives up on anything else, so the JSON reader and the cleaning stay
// the rule: a row here is one the cleaning keeps as it is, read the way the
// JSON reader reads it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "common/json.hpp"
#include "common/text.hpp"
#include "vault/share_history.hpp"
#include "vault/share_history_bounds.hpp"

namespace qv::vault {
namespace {

using namespace share_history_bounds;

// The smallest row the writer writes, {"id":"a","scope":"personal",
// "event":"used","at":"1"}, for a guess at the rows a text holds.
constexpr std::size_t min_row_bytes = 52;

// The document's own nesting (the store, its events, the row) comes on top
// of the conditions', and the JSON reader refuses a 129th level.
constexpr int max_conditions_depth = 128 - 3;

bool bytes_within(std::string_view s, std::size_t low, std::size_t high) {
  return s.size() >= low && s.size() <= high;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A lower-case hex digit, as the writer writes them.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// What a read string holds besides its bytes, for the cleaning's rules.
struct Scanned {
  std::size_t chars = 0;
  bool control = false;
};

class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<HistoryStore> store() {
    HistoryStore out;
    if (!literal("{\"owner_user_id\":")) return std::nullopt;
    if (!literal("null") && !id(out.owner_user_id.emplace())) return std::nullopt;
    if (!literal(",\"cursors\":") || !cursors(out.cursors)) return std::nullopt;
    if (!literal(",\"events\":[")) return std::nullopt;
    // With room for a page past the cap: a full store's apply then merges
    // and drops in place, without moving 50,000 rows into a new block
    // twice the size whose every page is fresh.
    out.events.reserve(
        std::min(static_cast<std::size_t>(end_ - p_) / min_row_bytes, max_history_rows + max_page_events));
    if (!literal("]")) {
      do {
        // The JSON reader refuses a store of more.
        if (out.events.size() == max_history_rows) return std::nullopt;
        if (!row(out.events.emplace_back())) return std::nullopt;
      } while (literal(","));
      if (!literal("]")) return std::nullopt;
    }
    if (!literal("}") || p_ != end_) return std::nullopt;
    std::unordered_set<std::string_view> ids;
    ids.reserve(out.events.size());
    for (const auto& row : out.events)
      if (!ids.insert(row.id).second) return std::nullopt;
    return out;
  }

 private:
  bool literal(std::string_view s) {
    if (static_cast<std::size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
    p_ += s.size();
    return true;
  }

  // A string as json::append_quoted writes it: valid UTF-8, no raw control
  // character, and only the escapes that writer uses.
  bool quoted(std::string& out, Scanned& scanned) {
    if (!literal("\"")) return false;
    out.clear();
    scanned = {};
    const char* run = p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      ++scanned.chars;
      if (c == '\\') {
        out.append(run, p_);
        if (!escape(out)) return false;
        scanned.control |= static_cast<unsigned char>(out.back()) < 0x20;
        run = p_;
      } else if (c < 0x80) {
        scanned.control |= c == 0x7F;
        ++p_;
      } else {
        const auto d = text::decode_at(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (d.value == 0xFFFD && !(d.length == 3 && std::memcmp(p_, "\xEF\xBF\xBD", 3) == 0)) return false;
        scanned.control |= text::is_control(d.value);
        p_ += d.length;
      }
    }
    return false;
  }
  bool quoted(std::string& out) {
    Scanned ignored;
    return quoted(out, ignored);
  }

  // At a backslash: the two-character escapes, and \u00xx for the other
  // control characters.
  bool escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    char decoded;
    switch (p_[1]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': {
        if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0') return false;
        const int high = hex_digit(p_[4]), low = hex_digit(p_[5]);
        if (high < 0 || high > 1 || low < 0) return false;
        const char c = static_cast<char>(high * 16 + low);
        if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return false;
        out += c;
        p_ += 6;
        return true;
      }
      default: return false;
    }
    out += decoded;
    p_ += 2;
    return true;
  }

  bool id(std::string& out) { return quoted(out) && bytes_within(out, 1, max_id_bytes); }

  // A text the cleaning leaves as it is.
  bool clean_text(std::string& out, std::size_t max_chars) {
    Scanned scanned;
    return quoted(out, scanned) && !scanned.control && scanned.chars <= max_chars;
  }

  bool optional_id(std::string_view key, std::optional<std::string>& out) {
    return !literal(key) || id(out.emplace());
  }
  bool optional_text(std::string_view key, std::optional<std::string>& out) {
    return !literal(key) || clean_text(out.emplace(), max_clean_chars);
  }

  // Members after the first come with a comma.
  bool next_member(bool& first, std::string_view key) {
    const char* mark = p_;
    if ((first || literal(",")) && literal(key)) {
      first = false;
      return true;
    }
    p_ = mark;
    return false;
  }
  bool person_member(bool& first, std::string_view key, std::optional<std::string>& out) {
    return !next_member(first, key) || clean_text(out.emplace(), max_clean_chars);
  }
  bool person(std::string_view key, std::optional<SharePerson>& out) {
    if (!literal(key)) return true;
    if (!literal("{")) return false;
    auto& p = out.emplace();
    bool first = true;
    return person_member(first, "\"user_id\":", p.user_id) &&
           person_member(first, "\"display_name\":", p.display_name) &&
           person_member(first, "\"email\":", p.email) && literal("}");
  }

  // The conditions as the JSON writer writes a value: keys in byte order,
  // numbers in their shortest form.
  bool conditions(std::optional<nlohmann::json>& out) {
    if (!literal(",\"conditions\":")) return true;
    const char* start = p_;
    if (p_ == end_ || *p_ != '{') return false;
    nlohmann::json read;
    if (!value(read, 1)) return false;
    // The cleaning drops longer ones.
    if (static_cast<std::size_t>(p_ - start) > max_conditions_bytes) return false;
    out = std::move(read);
    return true;
  }
  bool value(nlohmann::json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        if (depth > max_conditions_depth) return false;
        ++p_;
        out = nlohmann::json::object();
        if (literal("}")) return true;
        auto& object = out.get_ref<nlohmann::json::object_t&>();
        std::string key;
        do {
          if (!quoted(key) || !literal(":")) return false;
          // An object's keys are ordered by bytes, as std::string orders them.
          if (!object.empty() && !(object.rbegin()->first < key)) return false;
          auto slot = object.emplace_hint(object.end(), std::move(key), nullptr);
          if (!value(slot->second, depth + 1)) return false;
        } while (literal(","));
        return literal("}");
      }
      case '[': {
        if (depth > max_conditions_depth) return false;
        ++p_;
        out = nlohmann::json::array();
        if (literal("]")) return true;
        auto& array = out.get_ref<nlohmann::json::array_t&>();
        do {
          if (!value(array.emplace_back(), depth + 1)) return false;
        } while (literal(","));
        return literal("]");
      }
      case '"': {
        std::string s;
        if (!quoted(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n': return literal("null");
      default: return number(out);
    }
  }
  // Digits, as many as there are.
  std::size_t digits() {
    const char* start = p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return static_cast<std::size_t>(p_ - start);
  }
  // Read as the JSON reader reads a number: an integer that fits 64 bits
  // keeps its kind, anything else is strtod's double. Only the writer's
  // form of each passes: no "-0", no leading zero, a double in the digits
  // the writer gives it.
  bool number(nlohmann::json& out) {
    const char* start = p_;
    const bool negative = literal("-");
    const char* first_digit = p_;
    const auto whole = digits();
    if (whole == 0 || (whole > 1 && *first_digit == '0')) return false;
    bool integral = true;
    if (literal(".")) {
      integral = false;
      if (digits() == 0) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (!literal("+")) (void)literal("-");
      if (digits() == 0) return false;
    }
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec != std::errc() || r.ptr != p_ || v == 0) return false;
        out = v;
      } else {
        std::uint64_t v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec != std::errc() || r.ptr != p_) return false;
        out = v;
      }
      return true;
    }
    const std::string copy(token);
    const double v = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(v)) return false;
    out = v;
    return json::dump_compact(out) == token;
  }

  bool fields(std::optional<std::vector<std::string>>& out) {
    if (!literal(",\"fields\":[")) return true;
    auto& list = out.emplace();
    if (literal("]")) return true;
    do {
      // The cleaning keeps the first ones only.
      if (list.size() == max_fields) return false;
      if (!clean_text(list.emplace_back(), max_clean_chars)) return false;
    } while (literal(","));
    return literal("]");
  }

  bool grants_ended(std::optional<std::uint64_t>& out) {
    if (!literal(",\"grants_ended\":")) return true;
    const char* start = p_;
    const auto n = digits();
    if (n == 0 || (n > 1 && *start == '0')) return false;
    std::uint64_t v = 0;
    const auto r = std::from_chars(start, p_, v);
    if (r.ec != std::errc() || r.ptr != p_) return false;
    out = v;
    return true;
  }

  bool row(ShareRow& out) {
    Scanned at;
    return literal("{\"id\":") && id(out.id) && literal(",\"scope\":") && quoted(out.scope) &&
           scope_is_valid(out.scope) && literal(",\"event\":") && quoted(out.event) &&
           std::find(event_kinds.begin(), event_kinds.end(), out.event) != event_kinds.end() &&
           literal(",\"at\":") && quoted(out.at, at) && bytes_within(out.at, 1, max_at_bytes) && !at.control &&
           optional_id(",\"item_id\":", out.item_id) && optional_id(",\"share_id\":", out.share_id) &&
           optional_id(",\"parent_share_id\":", out.parent_share_id) && person(",\"actor\":", out.actor) &&
           person(",\"recipient\":", out.recipient) && conditions(out.conditions) && fields(out.fields) &&
           optional_text(",\"channel\":", out.channel) && optional_text(",\"reason\":", out.reason) &&
           optional_text(",\"by\":", out.by) && optional_text(",\"device_kind\":", out.device_kind) &&
           grants_ended(out.grants_ended) && literal("}");
  }

  bool position(std::optional<std::string>& out) { return quoted(out.emplace()) && bytes_within(*out, 1, max_position_bytes); }

  // Scopes in byte order, each cursor's positions in theirs.
  bool cursors(std::map<std::string, ShareCursor>& out) {
    if (!literal("{")) return false;
    if (literal("}")) return true;
    std::string scope;
    do {
      if (!quoted(scope) || !scope_is_valid(scope) || !literal(":{")) return false;
      if (!out.empty() && !(out.rbegin()->first < scope)) return false;
      ShareCursor cursor;
      bool first = true;
      if (next_member(first, "\"after\":") && !position(cursor.after)) return false;
      if (next_member(first, "\"tombstones_after\":") && !position(cursor.tombstones_after)) return false;
      if (!literal("}")) return false;
      out.emplace_hint(out.end(), std::move(scope), std::move(cursor));
    } while (literal(","));
    return literal("}");
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<HistoryStore> read_written_history_store(std::string_view text) { return WrittenForm(text).store(); }

}  // namespace qv::vault
