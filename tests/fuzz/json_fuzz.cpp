// The strict reader: any bytes give a value or an error, never a crash; a
// value written compact reads back as the same value and the same text, and
// the appending writer writes that text too, and any bytes as a string as
// the compact writer does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string quoted = "x";
  qv::json::append_quoted(quoted, text);
  if (quoted != "x" + qv::json::dump_compact(qv::json::Json(std::string(text)))) std::abort();
  auto value = qv::json::parse_strict(text);
  auto ordered = qv::json::parse_strict_ordered(text);
  if (value.has_value() != ordered.has_value()) std::abort();
  if (!value) {
    if (value.error().offset > size) std::abort();
    return 0;
  }
  const std::string compact = qv::json::dump_compact(*value);
  std::string appended;
  qv::json::append_compact(appended, *value);
  if (appended != compact) std::abort();
  auto again = qv::json::parse_strict(compact);
  if (!again || *again != *value || qv::json::dump_compact(*again) != compact) std::abort();
  if (qv::json::dump_compact(*ordered) != qv::json::dump_compact(*qv::json::parse_strict_ordered(qv::json::dump_compact(*ordered))))
    std::abort();
  auto pretty = qv::json::parse_strict(qv::json::dump_pretty(*value));
  if (!pretty || *pretty != *value) std::abort();
  return 0;
}
