// The agent-access records: any plaintext is a store or refused, never a
// crash; a store written and read again is the same store in the same text,
// and the direct writer writes what the tree writes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_access/records.hpp"
#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = qv::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  if (auto grant = qv::agent_access::read_local_grant(*value)) {
    auto written = qv::json::parse_strict(qv::json::dump_compact(qv::agent_access::to_ordered_json(*grant)));
    if (!written) std::abort();
    auto back = qv::agent_access::read_local_grant(*written);
    if (!back || *back != *grant) std::abort();
  }
  auto store = qv::agent_access::read_agent_store(*value);
  if (!store) return 0;
  const std::string text = qv::agent_access::agent_store_text(*store);
  if (text != qv::json::dump_compact(qv::agent_access::to_ordered_json(*store))) std::abort();
  auto reread = qv::json::parse_strict(text);
  if (!reread) std::abort();
  auto again = qv::agent_access::read_agent_store(*reread);
  if (!again || *again != *store || qv::agent_access::agent_store_text(*again) != text) std::abort();
  return 0;
}
