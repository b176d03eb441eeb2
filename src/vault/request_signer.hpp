// The native signer of device-signed requests, for the credential bridge's
// calls to the identity server. It writes the same seven-line text as the
// front end and signs it with the committed device key:
//
//   quorel-authenticator/v1
//   desktop_request
//   <METHOD>
//   <path>[?<query>]
//   <device id>
//   <unix seconds>
//   <sha-256 of the body, lowercase hex>
//
// Use from the bridge:
//     static const auto signer = device_request_signer(env);   // once per process
//     if (signer)
//       if (auto headers = sign_device_request(*signer, "POST", url, body))
//         for (auto& [name, value] : *headers) add_header(name, value);
// No signer or no headers: the call still goes, without device headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/app_error.hpp"
#include "common/bytes.hpp"
#include "vault/device_key.hpp"

namespace qv::platform {
class Environment;
}

namespace qv::vault {

inline constexpr std::string_view signed_domain_line = "quorel-authenticator/v1";
inline constexpr std::string_view signed_purpose_line = "desktop_request";

// Read-only once made; safe to share between threads.
struct DeviceRequestSigner {
  using SignFn = std::function<AppResult<Bytes>(std::string_view key_name, std::string_view text)>;
  using ClockFn = std::function<std::uint64_t()>;

  std::string device_id;
  std::string api_origin;
  std::string key_name;
  SignFn sign;
  ClockFn clock;
};

// X-Quorel-Device, X-Quorel-Time, X-Quorel-Signature, in that order.
using SignedHeaders = std::vector<std::pair<std::string, std::string>>;

// The signer of the pairing saved in state.json of the app data folder found
// from the environment alone, signing through the device key store; nothing
// (silently) without a folder, a readable state.json, a device with an id,
// or a committed key. The pending key is never used.
std::shared_ptr<const DeviceRequestSigner> device_request_signer(const platform::Environment& env);
// The same over a given folder, signing and clock.
std::shared_ptr<const DeviceRequestSigner> device_request_signer_in(const std::filesystem::path& app_data_dir,
                                                                    DeviceRequestSigner::SignFn sign,
                                                                    DeviceRequestSigner::ClockFn clock);

// The three headers of a request, or nothing: for a URL that is not https
// on the signer's API origin, a clock at 0, or a line break in a field
// (silently); when the key does not sign, after a line on `diagnostics`.
// `body` is exactly the bytes that are sent.
std::optional<SignedHeaders> sign_device_request(const DeviceRequestSigner& signer, std::string_view method,
                                                 std::string_view url, ByteView body,
                                                 std::ostream& diagnostics);
std::optional<SignedHeaders> sign_device_request(const DeviceRequestSigner& signer, std::string_view method,
                                                 std::string_view url, ByteView body);

// The seven-line text; nothing when a line would hold a CR or LF.
std::optional<std::string> canonical_request_text(std::string_view method, std::string_view path_and_query,
                                                  std::string_view device_id, std::uint64_t time,
                                                  ByteView body);

// n in decimal (at most 20 digits).
std::string decimal_string(std::uint64_t n);

// Forwards to sign_with_device_key with the text's bytes.
AppResult<Bytes> device_key_sign_callback(const KeyProviders& providers, std::string_view key_name,
                                          std::string_view text);

}  // namespace qv::vault
