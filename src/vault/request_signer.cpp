/*
 * Builds the three headers that tie a request to the paired device. device_request_signer finds
 * the data folder, and device_request_signer_in copies the saved identity into a read-only signer;
 * sign_device_request then checks the URL, writes the canonical text and has the signer's callback
 * sign it. The time and the body's hash are part of that text, so the headers fit only that second
 * and those bytes. Failures end in an empty result, not in an error.
 */
#include "vault/request_signer.hpp"

#include <iostream>

#include "build_settings.hpp"
#include "common/encoding.hpp"
#include "common/url.hpp"
#include "platform/folders.hpp"
#include "platform/software_key_store.hpp"
#include "state/state_file.hpp"
#include "vault/sha256.hpp"

namespace qv::vault {

namespace fs = std::filesystem;

namespace {

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Changes only a to z, whatever the locale, so "post" and "POST" give the same signed line.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::string decimal_string(std::uint64_t n) { return std::to_string(n); }

AppResult<Bytes> device_key_sign_callback(const KeyProviders& providers, std::string_view key_name,
                                          std::string_view text) {
  return sign_with_device_key(providers, key_name, as_bytes(text));
}

std::optional<std::string> canonical_request_text(std::string_view method, std::string_view path_and_query,
                                                  std::string_view device_id, std::uint64_t time,
                                                  ByteView body) {
  const std::string lines[] = {std::string(signed_domain_line),
                               std::string(signed_purpose_line),
                               upper_ascii(method),
                               std::string(path_and_query),
                               std::string(device_id),
                               decimal_string(time),
                               encoding::hex_encode(ByteView(sha256(body)))};
  std::string text;
  for (const auto& line : lines) {
    // A line break inside a value would shift the lines after it, and one text could then stand
    // for two different requests.
    if (has_line_break(line)) return std::nullopt;
    // The first line is a fixed, non-empty text, so an empty value further down still gets its own
    // line.
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

std::shared_ptr<const DeviceRequestSigner> device_request_signer_in(const fs::path& app_data_dir,
                                                                    DeviceRequestSigner::SignFn sign,
                                                                    DeviceRequestSigner::ClockFn clock) {
  // A missing or unreadable file reads as the empty record: not connected.
  const Stored stored = read_state_file(app_data_dir).stored;
  // All four conditions are needed: a device record, a non-empty id, an active key name, and text
  // in it.
  if (!stored.device || stored.device->device_id.empty() || !stored.active_key || stored.active_key->empty())
    return nullptr;
  auto signer = std::make_shared<DeviceRequestSigner>();
  signer->device_id = stored.device->device_id;
  signer->api_origin = stored.device->api_origin;
  signer->key_name = *stored.active_key;
  signer->sign = std::move(sign);
  signer->clock = std::move(clock);
  return signer;
}

std::shared_ptr<const DeviceRequestSigner> device_request_signer(const platform::Environment& env) {
  auto dir = platform::app_data_dir_from_env(env);
  if (!dir) return nullptr;
  auto store = std::make_shared<platform::SoftwareKeyStore>(
      [folder = *dir]() -> AppResult<fs::path> { return folder; }, build::app_identifier);
  // The callback holds a share of the store, because KeyProviders gets only a raw pointer and the
  // signer outlives this function.
  auto sign = [store](std::string_view key_name, std::string_view text) {
    return device_key_sign_callback(KeyProviders{store.get()}, key_name, text);
  };
  auto clock = [] { return SystemClock().unix_now(); };
  return device_request_signer_in(*dir, std::move(sign), std::move(clock));
}

std::optional<SignedHeaders> sign_device_request(const DeviceRequestSigner& signer, std::string_view method,
                                                 std::string_view url, ByteView body,
                                                 std::ostream& diagnostics) {
  // Checked before anything is hashed or signed: the device headers never
  // go to another origin, nor over plain http.
  auto target = url::Url::parse(url);
  auto origin = url::Url::parse(signer.api_origin);
  if (!target || !origin) return std::nullopt;
  // With the origin comparison below, this also rules out a signer whose own API origin is not
  // https.
  if (target->scheme() != "https") return std::nullopt;
  if (target->origin() != origin->origin()) return std::nullopt;
  // Rebuilt from the parsed URL, without any fragment. A path /a with query b=1 is signed as
  // /a?b=1; without a query no question mark is added.
  std::string path_and_query = target->path();
  if (target->query()) path_and_query += "?" + *target->query();
  // Read once, so the signed text and the X-Quorel-Time header carry the same second.
  const std::uint64_t time = signer.clock();
  if (time == 0) return std::nullopt;
  auto text = canonical_request_text(method, path_and_query, signer.device_id, time, body);
  if (!text) return std::nullopt;
  auto signature = signer.sign(signer.key_name, *text);
  // An error, an empty result and a first byte other than 0x30 are treated alike: one diagnostic
  // line and no headers.
  if (!signature || signature->empty() || (*signature)[0] != 0x30) {
    diagnostics << "quorel: this computer's device key did not sign (the call goes as an agent's alone)\n";
    diagnostics.flush();
    return std::nullopt;
  }
  return SignedHeaders{{"X-Quorel-Device", signer.device_id},
                       {"X-Quorel-Time", decimal_string(time)},
                       {"X-Quorel-Signature", encoding::base64_encode(*signature)}};
}

std::optional<SignedHeaders> sign_device_request(const DeviceRequestSigner& signer, std::string_view method,
                                                 std::string_view url, ByteView body) {
  return sign_device_request(signer, method, url, body, std::cerr);
}

}  // namespace qv::vault
