// The device-only store's whole open and save at 10, 500 and 2,000 items
// (what every item command pays), and device_key_sign (what every signed
// server call pays), each beside the raw OpenSSL cost of the same
// cryptography.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <string>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/file_data_key_protector.hpp"
#include "platform/software_key_store.hpp"
#include "state/state_file.hpp"
#include "vault/data_key.hpp"
#include "vault/device_key.hpp"
#include "vault/device_store.hpp"
#include "vault/picked.hpp"
#include "vault/services.hpp"

namespace {

using namespace qv;
namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// About 2 KB of JSON per item, as a login with a few fields and secrets.
vault::Store store_of(int n) {
  vault::Store store;
  for (int i = 0; i < n; ++i) {
    vault::LocalItem item;
    item.id = "local-" + std::string(26, '0') + std::to_string(100000 + i);
    item.item_type = "login";
    item.title = "Account " + std::to_string(i);
    item.fields = {{"host", "mail" + std::to_string(i) + ".example.com"},
                   {"username", "person" + std::to_string(i) + "@example.com"},
                   {"notes", std::string(1400, 'n')}};
    item.secrets = {{"password", std::string(32, 'p')}, {"otp", std::string(32, 'o')}, {"recovery", std::string(300, 'r')}};
    item.created_at = item.updated_at = 1700000000;
    store.items.push_back(std::move(item));
  }
  return store;
}

void BM_DeviceStoreOpenSave(benchmark::State& state) {
  Folder dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  const auto key = **vault::load_or_create_data_key(protector, random, dir.path, true);
  if (!vault::save_device_store(random, dir.path, key, store_of(static_cast<int>(state.range(0)))))
    state.SkipWithError("save failed");
  std::size_t bytes = fs::file_size(vault::device_store_path(dir.path));
  for (auto _ : state) {
    std::lock_guard lock(vault::device_store_lock());
    auto opened = vault::open_device_store(protector, random, dir.path, false);
    if (!opened || !vault::save_device_store(random, dir.path, *opened->key, opened->store)) {
      state.SkipWithError("open or save failed");
      break;
    }
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DeviceStoreOpenSave)->Arg(10)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// Opening alone (what list, reveal and open pay).
void BM_DeviceStoreOpen(benchmark::State& state) {
  Folder dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  const auto key = **vault::load_or_create_data_key(protector, random, dir.path, true);
  if (!vault::save_device_store(random, dir.path, key, store_of(static_cast<int>(state.range(0)))))
    state.SkipWithError("save failed");
  for (auto _ : state) {
    auto opened = vault::open_device_store(protector, random, dir.path, false);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_DeviceStoreOpen)->Arg(10)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// The same plaintext decrypted and encrypted again with AES-256-GCM, nothing else.
void BM_RawGcmOpenSeal(benchmark::State& state) {
  const std::string plain = vault::store_to_json(store_of(static_cast<int>(state.range(0))));
  unsigned char key[32], iv[12], tag[16];
  RAND_bytes(key, sizeof key);
  RAND_bytes(iv, sizeof iv);
  std::vector<unsigned char> sealed(plain.size()), opened(plain.size());
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, sealed.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_DecryptUpdate(ctx, opened.data(), &len, sealed.data(), static_cast<int>(sealed.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(ctx, opened.data() + len, &len) != 1) state.SkipWithError("tag");
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, sealed.data(), &len, opened.data(), static_cast<int>(opened.size()));
    EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(sealed.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.counters["plain_bytes"] = static_cast<double>(plain.size());
}
BENCHMARK(BM_RawGcmOpenSeal)->Arg(10)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// The store's JSON read and written again, without cryptography or files.
void BM_StoreParseWrite(benchmark::State& state) {
  const std::string plain = vault::store_to_json(store_of(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto store = vault::parse_store(plain);
    benchmark::DoNotOptimize(vault::store_to_json(*store));
  }
}
BENCHMARK(BM_StoreParseWrite)->Arg(10)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// device_key_sign as the command runs it: state.json read, the key file
// read and parsed, SHA-256, ECDSA, DER.
void BM_DeviceKeySign(benchmark::State& state) {
  Folder dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  SystemClock clock;
  StateFile state_file([&]() -> AppResult<fs::path> { return dir.path; }, clock);
  platform::SoftwareKeyStore keys([&]() -> AppResult<fs::path> { return dir.path; }, "com.quorel.vidor");
  vault::Picked picked(random);
  vault::VaultServices services{[&]() -> AppResult<fs::path> { return dir.path; },
                                protector, {&keys}, state_file, random, clock, picked, "com.quorel.vidor"};
  if (!vault::device_key_create(services) || !vault::device_key_commit(services)) state.SkipWithError("no key");
  const std::string message =
      "quorel-authenticator/v1\ndesktop_request\nPOST\n/vidor/desktop/items\ndev-1\n1700000000\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  for (auto _ : state) {
    auto signature = vault::device_key_sign(services, message);
    if (!signature) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_DeviceKeySign)->Unit(benchmark::kMicrosecond);

// Its parts: the key store's signing alone, and reading state.json alone.
void BM_DeviceKeySignParts(benchmark::State& state) {
  Folder dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  SystemClock clock;
  StateFile state_file([&]() -> AppResult<fs::path> { return dir.path; }, clock);
  platform::SoftwareKeyStore keys([&]() -> AppResult<fs::path> { return dir.path; }, "com.quorel.vidor");
  vault::Picked picked(random);
  vault::VaultServices services{[&]() -> AppResult<fs::path> { return dir.path; },
                                protector, {&keys}, state_file, random, clock, picked, "com.quorel.vidor"};
  if (!vault::device_key_create(services) || !vault::device_key_commit(services)) state.SkipWithError("no key");
  const auto name = *state_file.load_stored().active_key;
  const std::string message(190, 'm');
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(vault::sign_with_device_key(services.key_providers, name, as_bytes(message)));
    } else {
      benchmark::DoNotOptimize(state_file.load_stored());
    }
  }
  state.SetLabel(state.range(0) == 0 ? "sign_with_device_key" : "load_stored");
}
BENCHMARK(BM_DeviceKeySignParts)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ECDSA P-256 over SHA-256 with a key already in memory.
void BM_RawEcdsaSign(benchmark::State& state) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  const std::string message(190, 'm');
  unsigned char sig[80];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_RawEcdsaSign)->Unit(benchmark::kMicrosecond);

}  // namespace
