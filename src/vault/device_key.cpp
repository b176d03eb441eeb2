/*
 * Makes, promotes, drops and uses the signing key whose name the state file keeps in a pending or
 * an active slot. Create fills the pending slot, commit moves it to the active one, and signing
 * prefers pending over active. The key itself stays with a provider; only its name, public point
 * and signatures pass through here. Create and commit change the state first and delete the
 * replaced key afterwards, while forget deletes inside the state update. The helpers above the
 * commands wrap raw points and signatures in DER.
 */
#include "vault/device_key.hpp"

#include "common/encoding.hpp"
#include "platform/key_store.hpp"
#include "state/state_file.hpp"
#include "vault/ids.hpp"
#include "vault/sha256.hpp"

namespace qv::vault {

namespace {

constexpr std::size_t half_size = 32;

// An empty name counts as no key, just like an absent one.
bool names_a_key(const std::optional<std::string>& name) { return name && !name->empty(); }

}  // namespace

AppResult<Bytes> public_key_info(ByteView point) {
  if (point.size() != 65 || point[0] != 0x04)
    return err(AppError::key_store("the device key's public half is not an uncompressed point"));
  // The prefix has fixed lengths baked in: 0x59 is 89, the 91 bytes less the outer two, and 0x42
  // is 66, the point plus one byte. That is why no other point size is let through.
  Bytes spki(std::begin(spki_prefix), std::end(spki_prefix));
  spki.insert(spki.end(), point.begin(), point.end());
  return spki;
}

Bytes der_integer(ByteView half) {
  // The scan stops one byte before the end, so a half of all zeros still yields a single 0.
  std::size_t start = 0;
  while (start + 1 < half.size() && half[start] == 0) ++start;
  Bytes out{0x02, 0};
  // DER integers are signed, so a set top bit would read as negative. 31 zeros and 0x80 become 02
  // 02 00 80.
  if (half[start] & 0x80) out.push_back(0);
  out.insert(out.end(), half.begin() + static_cast<std::ptrdiff_t>(start), half.end());
  // Filled in last, once the padding is known; at most 33.
  out[1] = static_cast<std::uint8_t>(out.size() - 2);
  return out;
}

AppResult<Bytes> der_signature(ByteView raw) {
  if (raw.size() != 2 * half_size) return err(AppError::key_store("not a P-256 signature"));
  const Bytes r = der_integer(raw.first(half_size));
  const Bytes s = der_integer(raw.subspan(half_size));
  // Each integer takes at most 35 bytes, so the sum is at most 70 and fits the one-byte length
  // form, which ends at 127.
  Bytes out{0x30, static_cast<std::uint8_t>(r.size() + s.size())};
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

AppResult<std::string> new_device_key_name(Random& random, std::string_view app_identifier) {
  const auto suffix = QV_TRY(random_hex_token(random, 12));
  return std::string(app_identifier) + ".device." + suffix;
}

AppResult<platform::KeyStore*> open_device_key(const KeyProviders& providers, std::string_view name) {
  for (auto* provider : providers)
    if (provider->holds_key(name)) return provider;
  return err(AppError::key_store(platform::key_missing_text));
}

AppResult<Unit> delete_device_key(const KeyProviders& providers, std::string_view name) {
  // A key that no provider holds is an error here, not a quiet success; callers that do not mind
  // discard the result.
  auto* provider = QV_TRY(open_device_key(providers, name));
  return provider->delete_key(name);
}

AppResult<Bytes> sign_with_device_key(const KeyProviders& providers, std::string_view name,
                                      ByteView message) {
  // Each provider is asked to sign straight away, not first whether it holds
  // the key: that question costs a second read of the key. One that does
  // not hold it answers the missing text, and the next is asked.
  const auto digest = sha256(message);
  for (auto* provider : providers) {
    auto raw = provider->sign_digest(name, digest);
    if (raw) return der_signature(*raw);
    // Only the missing text moves on to the next provider. Any other error ends the search, so a
    // store that has the key but fails to sign is not reported as a missing key. The match is on
    // the text itself, so providers must answer with that same constant.
    if (raw.error().kind() != AppError::Kind::KeyStore || raw.error().detail() != platform::key_missing_text)
      return err(raw.error());
  }
  return err(AppError::key_store(platform::key_missing_text));
}

AppResult<nlohmann::json> device_key_create(VaultServices& services) {
  std::optional<std::string> replaced;
  std::string created;
  std::string storage;
  Bytes point;
  // The new key is made and recorded first; the pending key it replaces is
  // deleted only once state.json names the new one, so a failed save never
  // leaves the file naming a deleted key.
  auto saved = services.state.update([&](Stored& stored) -> Status<AppError> {
    // Remembered before the slot is overwritten below, for the deletion after the save.
    replaced = stored.pending_key;
    auto name = QV_TRY(new_device_key_name(services.random, services.app_identifier));
    std::optional<AppError> last_error;
    platform::KeyStore* made_in = nullptr;
    for (auto* provider : services.key_providers) {
      if (auto made = provider->create_key(name); !made) {
        // A store that cannot make the key is passed over, and its error surfaces only if all the
        // others fail too.
        last_error = made.error();
        continue;
      }
      made_in = provider;
      break;
    }
    if (made_in == nullptr)
      return err(last_error.value_or(AppError::key_store("no key store could make a key")));
    // Set as soon as the key exists, so a failed export or save below still gets it deleted.
    created = name;
    auto exported = made_in->export_public_point(name);
    if (!exported) return err(exported.error());
    point = std::move(*exported);
    storage = made_in->storage_name();
    stored.pending_key = name;
    return ok_unit;
  });
  if (!saved) {
    // A key that state.json never named is of no use to anyone.
    if (!created.empty()) (void)delete_device_key(services.key_providers, created);
    return err(saved.error());
  }
  // The result is dropped: the state already names the new key, and a leftover old one should not
  // fail the command.
  if (names_a_key(replaced) && *replaced != created) (void)delete_device_key(services.key_providers, *replaced);
  const auto spki = QV_TRY(public_key_info(point));
  nlohmann::json answer = nlohmann::json::object();
  answer["public_key"] = encoding::base64_encode(spki);
  answer["key_storage"] = storage;
  return answer;
}

AppResult<nlohmann::json> device_key_commit(VaultServices& services) {
  std::optional<std::string> replaced;
  std::string committed;
  auto saved = services.state.update([&](Stored& stored) -> Status<AppError> {
    // A second commit in a row ends here, since the first one emptied the pending slot.
    if (!names_a_key(stored.pending_key)) return err(AppError::message("no key is being paired"));
    replaced = stored.active_key;
    committed = *stored.pending_key;
    stored.active_key = stored.pending_key;
    stored.pending_key.reset();
    return ok_unit;
  });
  if (!saved) return err(saved.error());
  // As in create: the earlier key goes only after the state names the new one.
  if (names_a_key(replaced) && *replaced != committed) (void)delete_device_key(services.key_providers, *replaced);
  return nlohmann::json(nullptr);
}

AppResult<nlohmann::json> device_key_forget(VaultServices& services) {
  auto saved = services.state.update([&](Stored& stored) -> Status<AppError> {
    // While a pairing is under way only the pending key goes; the active key and the device record
    // stay. With both keys present, a second call is needed to drop the active one.
    if (names_a_key(stored.pending_key)) {
      (void)delete_device_key(services.key_providers, *stored.pending_key);
      stored.pending_key.reset();
      return ok_unit;
    }
    // Unlike the pending key above, a failed deletion returns here, before the names are cleared.
    if (names_a_key(stored.active_key)) QV_TRY(delete_device_key(services.key_providers, *stored.active_key));
    // The pending slot can still hold an empty name at this point, so it is cleared as well.
    stored.pending_key.reset();
    stored.active_key.reset();
    stored.device.reset();
    return ok_unit;
  });
  if (!saved) return err(saved.error());
  return nlohmann::json(nullptr);
}

AppResult<nlohmann::json> device_key_sign(VaultServices& services, std::string_view message) {
  const Stored stored = services.state.load_stored();
  // During pairing the new key signs, even if an active one exists. The reference points into the
  // local copy of the state, which outlives its use.
  const std::optional<std::string>& name = names_a_key(stored.pending_key) ? stored.pending_key : stored.active_key;
  if (!names_a_key(name)) return err(AppError::message("this computer is not connected"));
  const auto der = QV_TRY(sign_with_device_key(services.key_providers, *name, as_bytes(message)));
  return nlohmann::json(encoding::base64_encode(der));
}

}  // namespace qv::vault
