// The URL wrapper: any text is a URL or refused, never a crash; a URL's
// written form reads back as the same URL, and form encoding reverses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (qv::url::form_decode_component(qv::url::form_encode_component(text)) != text) std::abort();

  auto url = qv::url::Url::parse(text);
  if (!url) return 0;
  const std::string written = url->serialize();
  auto again = qv::url::Url::parse(written);
  if (!again || *again != *url || again->serialize() != written) std::abort();
  for (char c : url->host())
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) std::abort();
  (void)url->path_segments();
  (void)url->port_or_default();
  auto origin = qv::url::Url::parse(url->origin());
  if (url->host_kind() != qv::url::HostKind::None && (!origin || origin->host() != url->host())) std::abort();
  auto with = url->with_query_pairs({{std::string(text.substr(0, 8)), "v"}});
  auto with_again = qv::url::Url::parse(with.serialize());
  if (!with_again || with_again->host() != url->host()) std::abort();
  return 0;
}
