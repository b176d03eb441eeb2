/*
 * Puts a secret on the clipboard and sets a delayed check that clears it if the text there still
 * has the same SHA-256.
 */
#include "vault/clipboard_copy.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include "platform/clipboard.hpp"
#include "vault/sha256.hpp"

namespace qv::vault {

namespace {

void clipboard_clear_task(platform::Clipboard& clipboard, const Sha256Digest& digest) {
  clipboard.read_text([&clipboard, digest](std::optional<std::string> text) {
    // Without text there is nothing to compare, so the clipboard is left alone.
    if (!text) return;
    const bool same = sha256(as_bytes(*text)) == digest;
    // The text read back may be the secret, so it is wiped whether or not it matched.
    OPENSSL_cleanse(text->data(), text->size());
    if (same) clipboard.clear([] {});
  });
}

}  // namespace

std::chrono::seconds clear_delay(std::uint64_t clear_after_seconds) {
  // 0 becomes 5 seconds, 30 stays 30 and 600 becomes 120.
  return std::chrono::seconds(std::clamp(clear_after_seconds, min_clear_seconds, max_clear_seconds));
}

void clipboard_copy_secret(VaultServices& services, std::string value, std::uint64_t clear_after_seconds,
                           std::function<void(AppResult<Unit>)> done) {
  // Must come before `value` is moved into the write below.
  const Sha256Digest digest = sha256(as_bytes(value));
  const auto delay = clear_delay(clear_after_seconds);
  // The callbacks keep this reference, so the clipboard has to outlive the last pending clear.
  platform::Clipboard& clipboard = services.clipboard;
  auto after = services.after;
  clipboard.write_secret(std::move(value), [&clipboard, after, delay, digest, done](Status<std::string> written) {
    if (!written) {
      done(err(AppError::message(written.error())));
      return;
    }
    after(delay, [&clipboard, digest] { clipboard_clear_task(clipboard, digest); });
    done(ok_unit);
  });
}

}  // namespace qv::vault
