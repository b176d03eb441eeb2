/*
 * Turns plaintext into self-contained encrypted files and back, each file under its own random
 * key. Sealing draws key, nonce and name, frames and encrypts the buffer in place, writes the
 * file, then hands name and key to the caller. Opening goes the other way: name check, bounded
 * read, frame check, decryption. Both directions build the associated data from the same place
 * value, so the caller must pass the same three strings each time.
 */
#include "vault/device_files.hpp"

#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "vault/ids.hpp"
#include "vault/picked.hpp"

namespace qv::vault {

namespace {

constexpr std::array<std::uint8_t, 4> magic{'Q', 'V', 'D', 'F'};
constexpr std::uint8_t version = 1;
// 4 + 1 + 12 = 17 bytes, the offset at which the ciphertext starts.
constexpr std::size_t header_size = magic.size() + 1 + gcm_nonce_size;

// One text for every failure to open, so the answer does not tell which check refused.
AppError unopenable() { return AppError::message("this device's file could not be opened"); }

// The key bytes, wiped when they go.
struct FileKey {
  std::array<std::uint8_t, gcm_key_size> bytes{};
  ~FileKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

Bytes device_file_aad(const DeviceFilePlace& place) {
  Bytes aad;
  aad.reserve(place.purpose.size() + place.item_id.size() + place.entry_id.size() + 2);
  const auto append = [&aad](std::string_view part) { aad.insert(aad.end(), part.begin(), part.end()); };
  append(place.purpose);
  // The zero bytes mark where the parts end: without them "ab" + "c" and "a" + "bc" would give the
  // same data.
  aad.push_back(0);
  append(place.item_id);
  aad.push_back(0);
  append(place.entry_id);
  return aad;
}

// Hex digits alone leave no room for dots or separators, so a name that passes cannot lead out of
// the folder.
bool valid_blob_name(std::string_view blob) { return encoding::is_lower_hex(blob, 32); }

AppResult<std::filesystem::path> device_file_path(const std::filesystem::path& app_data_dir,
                                                  std::string_view blob) {
  if (!valid_blob_name(blob)) return err(unopenable());
  return app_data_dir / device_files_folder / std::string(blob);
}

AppResult<Unit> seal_device_file_in_place(ByteView key, const GcmNonce& nonce, const DeviceFilePlace& place,
                                          Bytes& buffer) {
  auto gcm = GcmKey::import(key);
  if (!gcm) return err(AppError::message("the file's key is not usable"));
  // Taken before the resize, which changes what size() answers.
  const std::size_t n = buffer.size();
  buffer.resize(header_size + n + gcm_tag_size);
  // Source and target overlap, hence memmove. It must run before the header is written, which
  // would overwrite the first 17 plaintext bytes.
  std::memmove(buffer.data() + header_size, buffer.data(), n);
  std::memcpy(buffer.data(), magic.data(), magic.size());
  buffer[magic.size()] = version;
  std::memcpy(buffer.data() + magic.size() + 1, nonce.data(), nonce.size());
  // Taken after the resize, which may have moved the buffer.
  std::uint8_t* body = buffer.data() + header_size;
  // Encrypts the body over itself, with the tag behind it. For n = 100 the buffer is 133 bytes:
  // ciphertext at 17 to 116, tag at 117 to 132.
  if (!gcm->seal_into(nonce, device_file_aad(place), ByteView(body, n), body))
    return err(AppError::message("the file could not be sealed"));
  return ok_unit;
}

AppResult<Bytes> seal_device_file_bytes(ByteView key, const GcmNonce& nonce, const DeviceFilePlace& place,
                                        ByteView plaintext) {
  Bytes file;
  // Room for the frame up front, so the resize while sealing does not copy the plaintext again.
  file.reserve(plaintext.size() + device_file_overhead);
  file.assign(plaintext.begin(), plaintext.end());
  QV_TRY(seal_device_file_in_place(key, nonce, place, file));
  return file;
}

AppResult<Bytes> open_device_file_bytes(ByteView file, std::string_view key, const DeviceFilePlace& place) {
  auto key_bytes = encoding::base64_decode(key);
  if (!key_bytes || key_bytes->size() != gcm_key_size) return err(unopenable());
  auto gcm = GcmKey::import(*key_bytes);
  // Wiped before the import result is looked at, so both outcomes clear the decoded key.
  OPENSSL_cleanse(key_bytes->data(), key_bytes->size());
  if (!gcm) return err(unopenable());
  // The length comes first, so the comparisons after it stay inside the file. Exactly 33 bytes
  // passes: that is an empty plaintext.
  if (file.size() < device_file_overhead || std::memcmp(file.data(), magic.data(), magic.size()) != 0 || file[magic.size()] != version)
    return err(unopenable());
  auto plain = gcm->open(file.subspan(magic.size() + 1, gcm_nonce_size), device_file_aad(place),
                         file.subspan(header_size));
  if (!plain) return err(unopenable());
  return std::move(*plain);
}

AppResult<SealedBlob> seal_device_file(Random& random, const std::filesystem::path& app_data_dir,
                                       const DeviceFilePlace& place, Bytes plaintext) {
  // The key seals this one file only, so its nonce need not differ from those of other files.
  FileKey key;
  QV_TRY(random_bytes(random, key.bytes));
  GcmNonce nonce{};
  QV_TRY(random_bytes(random, nonce));
  Bytes file = std::move(plaintext);
  QV_TRY(seal_device_file_in_place(key.bytes, nonce, place, file));
  // 16 random bytes give the 32 hex digits that valid_blob_name demands on opening.
  auto blob = QV_TRY(random_hex_token(random, 16));
  const auto folder = app_data_dir / device_files_folder;
  if (auto made = files::create_private_dirs(folder); !made) return err(AppError::io(made.error()));
  if (auto written = files::write_file_atomic(folder / blob, file); !written)
    return err(AppError::io(written.error()));
  // The key is not written to disk here; a caller that loses it can no longer open the file.
  return SealedBlob{std::move(blob), encoding::base64_encode(ByteView(key.bytes.data(), key.bytes.size()))};
}

AppResult<Bytes> open_device_file(const std::filesystem::path& app_data_dir, std::string_view blob,
                                  std::string_view key, const DeviceFilePlace& place) {
  const auto path = QV_TRY(device_file_path(app_data_dir, blob));
  // No sealed file is larger than the largest file plus its frame.
  auto file = files::read_file_bounded(path, max_file_bytes + device_file_overhead);
  if (!file || file->size() > max_file_bytes + device_file_overhead) return err(unopenable());
  return open_device_file_bytes(*file, key, place);
}

std::string size_text(std::uint64_t n) {
  constexpr std::uint64_t kib = 1024, mib = 1024 * 1024;
  if (n < kib) return std::to_string(n) + " bytes";
  if (n < mib) return std::to_string(n / kib) + " KB";
  if (n % mib == 0) return std::to_string(n / mib) + " MB";
  // One decimal, rounded to the nearest tenth; an exact half goes to the
  // even tenth, as a formatted decimal does.
  const std::uint64_t scaled = n % mib * 10;
  std::uint64_t tenths = n / mib * 10 + scaled / mib;
  const std::uint64_t rest = scaled % mib;
  // 1.25 MiB gives 12 tenths and an exact half, and stays "1.2 MB"; 1.75 MiB gives 17 and becomes
  // "1.8 MB". One byte under 2 MiB carries from 19 to 20 and reads "2.0 MB".
  if (rest * 2 > mib || (rest * 2 == mib && tenths % 2 == 1)) ++tenths;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

void remove_device_file(const std::filesystem::path& app_data_dir, std::string_view blob) {
  auto path = device_file_path(app_data_dir, blob);
  if (!path) return;
  std::error_code ignored;
  // The error_code overload does not throw when the file system reports an error.
  std::filesystem::remove(*path, ignored);
}

}  // namespace qv::vault
