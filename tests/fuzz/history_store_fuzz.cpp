// The share history's two readers on the same bytes: the reader of the
// store's own written form answers only for text the JSON reader accepts,
// and then with the same store, kind for kind; and whatever store the JSON
// reader gives, written again, is one the written-form reader reads back as
// the same store.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vault/share_history.hpp"
#include "vault/support/history_kinds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::vault;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto general = read_history_store_json(text);
  const auto written = read_written_history_store(text);
  if (written && (!general || !qv::testing::same_history_store(*written, *general))) std::abort();
  const auto chosen = parse_history_store(text);
  if (chosen.has_value() != general.has_value()) std::abort();
  if (!general) return 0;
  if (!qv::testing::same_history_store(*chosen, *general)) std::abort();
  const auto again = history_store_text(*general);
  const auto back = read_written_history_store(again);
  if (!back || !qv::testing::same_history_store(*back, *general)) std::abort();
  return 0;
}
