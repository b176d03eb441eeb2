// The device-only store's whole open and save at 10, 500 and 2,000 items
// (what every item command pays) beside its floor, and device_key_sign
// (what every signed server call pays), each beside the raw OpenSSL cost
// of the same cryptography.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "support/store_floor.hpp"
#include "platform/clipboard.hpp"
#include "platform/file_data_key_protector.hpp"
#include "platform/opener.hpp"
#include "platform/software_key_store.hpp"
#include "state/state_file.hpp"
#include "common/encoding.hpp"
#include "common/testing/temp_dir.hpp"
#include "ipc/ipc.hpp"
#include "vault/commands.hpp"
#include "vault/data_key.hpp"
#include "vault/device_files.hpp"
#include "vault/device_key.hpp"
#include "vault/device_store.hpp"
#include "vault/picked.hpp"
#include "vault/services.hpp"
#include "vault/sweep.hpp"

namespace {

using namespace qv;
namespace fs = std::filesystem;

// The vault's services over `dir`; nothing opens a copy or uses the
// clipboard here.
class NoOpener final : public platform::Opener {
 public:
  Status<std::string> open_url(std::string_view) override { return ok_unit; }
  Status<std::string> open_path(const fs::path&) override { return ok_unit; }
};
class NoClipboard final : public platform::Clipboard {
 public:
  // The callbacks of this class run inside the call, so a caller sees its result before the call
  // returns.
  void write_secret(std::string, std::function<void(Status<std::string>)> done) override { done(ok_unit); }
  void read_text(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
  void clear(std::function<void()> done) override { done(); }
};
// At namespace scope, so they outlive each vault whose services are given them.
NoOpener no_opener;
NoClipboard no_clipboard;

// Only the folder paths are copied, into the lambdas. The caller must keep the protector, key
// store, state file, random source, clock and picked files alive as long as the services, as
// BenchVault does.
vault::VaultServices services_over(const fs::path& dir, platform::DataKeyProtector& protector,
                                   platform::KeyStore& keys, StateFile& state_file, Random& random,
                                   const Clock& clock, vault::Picked& picked) {
  // The lambdas capture dir by value because the parameter may be gone when they run. The last
  // lambda drops the callback it is given, so nothing scheduled through it runs here.
  return vault::VaultServices{[dir]() -> AppResult<fs::path> { return dir; },
                              protector,
                              {&keys},
                              state_file,
                              random,
                              clock,
                              picked,
                              "com.quorel.vidor",
                              [] { return std::numeric_limits<std::uint64_t>::max(); },
                              [dir]() -> AppResult<fs::path> { return dir / "open-files"; },
                              [dir] { return std::vector<fs::path>{dir / "open-files"}; },
                              no_opener,
                              no_clipboard,
                              [](std::chrono::seconds, std::function<void()>) {}};
}

// The vault's services over a fresh temporary folder, as the window app
// assembles them.
struct BenchVault {
  // Members are built in this order and destroyed in reverse: the folder exists before anything
  // that uses it and goes last, and services comes after all it is built from. The benchmarks that
  // unpack a BenchVault bind by position, so a new or moved member must be matched there.
  qv::testing::TempDir dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  SystemClock clock;
  // The lambda keeps this, so a BenchVault must stay where it was built; a copied or moved one
  // would still point at the old object.
  StateFile state_file{[this]() -> AppResult<fs::path> { return dir.path(); }, clock};
  platform::SoftwareKeyStore keys{[this]() -> AppResult<fs::path> { return dir.path(); }, "com.quorel.vidor"};
  vault::Picked picked{random};
  vault::VaultServices services = services_over(dir.path(), protector, keys, state_file, random, clock, picked);
};

// About 2 KB of JSON per item, as a login with a few fields and secrets.
vault::Store store_of(int n) {
  // The content depends only on n, with fixed times and filler, so benchmarks with the same
  // argument work on equal stores.
  vault::Store store;
  for (int i = 0; i < n; ++i) {
    vault::LocalItem item;
    // 26 zeros and six digits make 32 characters, as long as n stays below 900,000.
    item.id = "local-" + std::string(26, '0') + std::to_string(100000 + i);
    item.item_type = "login";
    item.title = "Account " + std::to_string(i);
    item.fields = {{"host", "mail" + std::to_string(i) + ".example.com"},
                   {"username", "person" + std::to_string(i) + "@example.com"},
                   {"notes", std::string(1400, 'n')}};
    // The notes and secrets come to 1400 + 32 + 32 + 300 = 1,764 characters; names, ids and JSON
    // punctuation bring an item to about 2 KB.
    item.secrets = {{"password", std::string(32, 'p')}, {"otp", std::string(32, 'o')}, {"recovery", std::string(300, 'r')}};
    item.created_at = item.updated_at = 1700000000;
    store.items.push_back(std::move(item));
  }
  return store;
}

void BM_DeviceStoreOpenSave(benchmark::State& state) {
  qv::testing::TempDir dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  // Used for the first save only; each round saves with the key that its own open returned.
  const auto key = **vault::load_or_create_data_key(protector, random, dir.path(), true);
  if (!vault::save_device_store(random, dir.path(), key, store_of(static_cast<int>(state.range(0)))))
    state.SkipWithError("save failed");
  // Taken once, as the rounds save the store back without changing its items.
  std::size_t bytes = fs::file_size(vault::device_store_path(dir.path()));
  for (auto _ : state) {
    // Taken in each round and held from open to save, so its cost is part of the figure and no
    // other holder can write in between.
    std::lock_guard lock(vault::device_store_lock());
    auto opened = vault::open_device_store(protector, random, dir.path(), false);
    // The || stops at a failed open, so opened is dereferenced only when it holds a store.
    if (!opened || !vault::save_device_store(random, dir.path(), *opened->key, opened->store)) {
      state.SkipWithError("open or save failed");
      // SkipWithError only marks the run as failed and does not leave the loop body, hence the
      // break.
      break;
    }
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DeviceStoreOpenSave)->Arg(10)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// Opening alone (what list, reveal and open pay).
void BM_DeviceStoreOpen(benchmark::State& state) {
  qv::testing::TempDir dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  const auto key = **vault::load_or_create_data_key(protector, random, dir.path(), true);
  if (!vault::save_device_store(random, dir.path(), key, store_of(static_cast<int>(state.range(0)))))
    state.SkipWithError("save failed");
  for (auto _ : state) {
    // No lock here, unlike the open and save above: the round writes nothing back.
    auto opened = vault::open_device_store(protector, random, dir.path(), false);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_DeviceStoreOpen)->Arg(10)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// The same plaintext decrypted and encrypted again with AES-256-GCM, nothing else.
void BM_RawGcmOpenSeal(benchmark::State& state) {
  // The same JSON text the store benchmarks work on for this argument, so the figures can be set
  // side by side.
  const std::string plain = vault::store_to_json(store_of(static_cast<int>(state.range(0))));
  // The sizes AES-256-GCM works with: a 32-byte key, a 12-byte IV and a 16-byte tag.
  unsigned char key[32], iv[12], tag[16];
  RAND_bytes(key, sizeof key);
  RAND_bytes(iv, sizeof iv);
  // GCM adds no padding, so the ciphertext is as long as the plaintext; the tag is kept apart.
  std::vector<unsigned char> sealed(plain.size()), opened(plain.size());
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Sealed once before the loop, so the first round has a ciphertext and a tag to open.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, sealed.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // For GCM this writes no further bytes but completes the tag, so it must come before the tag is
  // fetched.
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  for (auto _ : state) {
    // Key and IV stay the same from round to round. As the plaintext does too, each round seals to
    // the same bytes and tag.
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_DecryptUpdate(ctx, opened.data(), &len, sealed.data(), static_cast<int>(sealed.size()));
    // The expected tag has to be set before EVP_DecryptFinal_ex, which returns 1 only when it
    // matches the data.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(ctx, opened.data() + len, &len) != 1) state.SkipWithError("tag");
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    // Seals what was just opened, and the new ciphertext and tag are what the next round opens.
    EVP_EncryptUpdate(ctx, sealed.data(), &len, opened.data(), static_cast<int>(opened.size()));
    EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(sealed.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.counters["plain_bytes"] = static_cast<double>(plain.size());
}
BENCHMARK(BM_RawGcmOpenSeal)->Arg(10)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// The floor of an open and save of the same store (support/store_floor.hpp).
void BM_DeviceStoreFloor(benchmark::State& state) {
  qv::testing::TempDir dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  const auto key = **vault::load_or_create_data_key(protector, random, dir.path(), true);
  // Kept in a variable because it is needed twice: saved to give a file of the real size, and
  // turned into text for the plaintext's length.
  const vault::Store store = store_of(static_cast<int>(state.range(0)));
  if (!vault::save_device_store(random, dir.path(), key, store)) state.SkipWithError("save failed");
  bench::store_floor(state, vault::device_store_path(dir.path()), vault::store_to_json(store).size());
}
BENCHMARK(BM_DeviceStoreFloor)->Arg(10)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// The store's JSON read and written again, without cryptography or files.
void BM_StoreParseWrite(benchmark::State& state) {
  const std::string plain = vault::store_to_json(store_of(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // The text is parsed anew each round from the same string, so rounds do not build on each
    // other.
    auto store = vault::parse_store(plain);
    benchmark::DoNotOptimize(vault::store_to_json(*store));
  }
}
BENCHMARK(BM_StoreParseWrite)->Arg(10)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// Pairs the vault and answers its active key's name. A key made at pairing
// is long settled when it signs, while one made a moment ago is read afresh
// each time, so the key file is dated an hour back.
std::optional<std::string> pair_settled(BenchVault& v) {
  // Create comes before commit, and the active key's name is read only once both have succeeded; a
  // failure of either ends with nullopt.
  if (!vault::device_key_create(v.services) || !vault::device_key_commit(v.services)) return std::nullopt;
  auto name = *v.state_file.load_stored().active_key;
  const auto file = v.dir.path() / "device-keys" / (name + ".p8");
  // utimensat takes the access time first and the modification time second; both are set 3,600
  // seconds back.
  const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  // AT_FDCWD matters only for a relative path, which is then taken from the working directory.
  if (::utimensat(AT_FDCWD, file.c_str(), hour_ago, 0) != 0) return std::nullopt;
  return name;
}

// device_key_sign as the command runs it: state.json read, the key file
// opened and checked (the key itself from memory), SHA-256, ECDSA, DER.
void BM_DeviceKeySign(benchmark::State& state) {
  BenchVault v;
  auto& services = v.services;
  // Pairing and dating the key file happen before the loop, so the rounds time signing alone.
  if (!pair_settled(v)) state.SkipWithError("no key");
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
  BenchVault v;
  // These names bind to BenchVault's members by position, not by name, so their order must follow
  // the declaration.
  auto& [dir, protector, random, clock, state_file, keys, picked, services] = v;
  // A failed pairing becomes an empty name, which the next line turns into a skipped run.
  const auto name = pair_settled(v).value_or("");
  if (name.empty()) state.SkipWithError("no key");
  // The same 190 bytes BM_RawEcdsaSign signs, so the two hash the same amount.
  const std::string message(190, 'm');
  for (auto _ : state) {
    // Argument 0 times the signing and 1 the state read; the label set after the loop tells them
    // apart in the output.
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
  // Made once outside the loop, so key generation is not timed.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  const std::string message(190, 'm');
  // A DER signature for P-256 takes at most 72 bytes: two integers of up to 33 bytes with 2 bytes
  // of header each, and 2 for the sequence.
  unsigned char sig[80];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Set anew each round because EVP_DigestSign reads it as the room available and overwrites it
    // with the length written. DER lengths vary, so a kept shorter length could make the next call
    // fail.
    std::size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_RawEcdsaSign)->Unit(benchmark::kMicrosecond);

// A device file sealed and opened in memory (what seal_device_file and
// open_device_file do besides the file write and read), beside raw
// AES-256-GCM over the same buffer.
const vault::DeviceFilePlace bench_place{vault::device_file_purpose, "local-00000000000000000000000000000000",
                                         "file-11111111111111111111111111111111"};
// Parentheses, not braces: 32 bytes of value 7, the length of an AES-256 key. The seal, open and
// raw benchmarks share this key, the nonce and the place, so they work on the same input.
std::vector<std::uint8_t> bench_key(32, 7);
vault::GcmNonce bench_nonce{};

void BM_DeviceFileSeal(benchmark::State& state) {
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    auto file = vault::seal_device_file_bytes(bench_key, bench_nonce, bench_place, plain);
    if (!file) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(file);
  }
  // Rounds times buffer size, from which the library reports bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 1 KiB, 1 MiB and 50 MiB: the small size shows the fixed cost per file, the large one the
// throughput.
BENCHMARK(BM_DeviceFileSeal)->Arg(1024)->Arg(1 << 20)->Arg(50 << 20)->Unit(benchmark::kMicrosecond);

void BM_DeviceFileOpen(benchmark::State& state) {
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 'p');
  // Sealed once before the loop with the key and place the rounds open it with; another place or
  // key would not match.
  const auto file = *vault::seal_device_file_bytes(bench_key, bench_nonce, bench_place, plain);
  // The open call takes the key as base64 text, while sealing takes its raw bytes.
  const std::string key = encoding::base64_encode(bench_key);
  for (auto _ : state) {
    auto opened = vault::open_device_file_bytes(file, key, bench_place);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DeviceFileOpen)->Arg(1024)->Arg(1 << 20)->Arg(50 << 20)->Unit(benchmark::kMicrosecond);

// Raw EVP AES-256-GCM: one encryption (range 1 = 0) or decryption with
// the tag check (1) of the same buffer, output into a buffer of its own.
void BM_RawGcmFile(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const bool decrypt = state.range(1) == 1;
  const Bytes plain(n, 'p');
  // The same associated data a device file at this place is bound to, so the raw figure
  // authenticates it as well.
  const auto aad = vault::device_file_aad(bench_place);
  unsigned char tag[16];
  Bytes sealed(n);
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Gives the decrypting runs their ciphertext and tag; the encrypting runs only write over the
  // tag later.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, bench_key.data(), bench_nonce.data());
  // A null output marks the bytes as associated data: authenticated but not encrypted. It has to
  // come before the data itself.
  EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, sealed.data(), &len, plain.data(), static_cast<int>(n));
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  for (auto _ : state) {
    // Made inside the loop, so allocating the output counts, as it does for a call that returns a
    // new buffer.
    Bytes out(n);
    if (decrypt) {
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, bench_key.data(), bench_nonce.data());
      // Must repeat the bytes given at sealing, or the tag check at the end fails.
      EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
      EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n));
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
      if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) state.SkipWithError("tag");
    } else {
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, bench_key.data(), bench_nonce.data());
      EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
      EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(n));
      EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(decrypt ? "decrypt" : "encrypt");
}
// The second argument picks the direction: the first row encrypts, the second decrypts, over the
// sizes the device file benchmarks use.
BENCHMARK(BM_RawGcmFile)
    ->Args({1024, 0})->Args({1 << 20, 0})->Args({50 << 20, 0})
    ->Args({1024, 1})->Args({1 << 20, 1})->Args({50 << 20, 1})
    ->Unit(benchmark::kMicrosecond);

// The start-up sweep over 10,000 sealed files that the store names (500
// items of 20 files), and 1,000 orphans among them made again each time.
void BM_SweepTenThousandBlobs(benchmark::State& state) {
  BenchVault v;
  auto& [dir, protector, random, clock, state_file, keys, picked, services] = v;
  const auto key = **vault::load_or_create_data_key(protector, random, dir.path(), true);
  vault::Store store;
  const fs::path folder = dir.path() / vault::device_files_folder;
  // Made by hand, since the files are written straight into it and not through the vault.
  fs::create_directories(folder);
  int n = 0;
  // 32 hex digits padded with zeros, plus the closing null, fill the 33 characters: 255 gives 30
  // zeros and "ff".
  const auto blob_name = [](int i) {
    char name[33];
    std::snprintf(name, sizeof name, "%032x", i);
    return std::string(name);
  };
  for (int i = 0; i < 500; ++i) {
    vault::LocalItem item;
    item.id = "local-" + blob_name(i);
    item.item_type = "secure_note";
    item.title = "n";
    // n runs on across the items, so no file name repeats: item 0 holds 0 to 19, item 499 holds
    // 9980 to 9999.
    for (int f = 0; f < 20; ++f, ++n) {
      const auto blob = blob_name(n);
      // The size of 1 matches the single byte written below. 43 letters and "=" make 44
      // characters, the base64 length of 32 bytes.
      item.files.push_back({"file-" + blob, "f.bin", 1, blob, std::string(43, 'A') + "=", 1700000000});
      // The temporary stream closes at the end of the statement, so the file is complete before
      // the sweep looks at it.
      std::ofstream(folder / blob) << 'x';
    }
    store.items.push_back(std::move(item));
  }
  if (!vault::save_device_store(random, dir.path(), key, store)) state.SkipWithError("save failed");
  for (auto _ : state) {
    // The sweep removes the orphans, so each round needs new ones; making them is kept out of the
    // time.
    state.PauseTiming();
    // Numbers from 1,000,000 up cannot meet the named files' 0 to 9999, so the store names none of
    // these.
    for (int i = 0; i < 1000; ++i) std::ofstream(folder / blob_name(1000000 + i)) << 'o';
    state.ResumeTiming();
    vault::sweep_device_files(services);
  }
  // Checks the count alone, after the last round: the 10,000 named files should remain and the
  // 1,000 orphans be gone.
  if (std::distance(fs::directory_iterator(folder), fs::directory_iterator()) != 10000)
    state.SkipWithError("the sweep left the wrong files");
}
BENCHMARK(BM_SweepTenThousandBlobs)->Unit(benchmark::kMillisecond);

// Peak resident memory of one 50 MiB add_bytes and one export through the
// registry, each in a fresh child process; reported as a multiple of the
// file size. The call's arguments (the base64 text) are counted: the window
// holds them too.
void BM_FileCommandPeakRss(benchmark::State& state) {
  const bool do_export = state.range(0) == 1;
  double peak_ratio = 0;
  for (auto _ : state) {
    // Carries one double, the child's ratio, back to the parent, as the two share no memory after
    // the fork.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) state.SkipWithError("pipe");
    // The peak is kept per process, so a child of its own keeps one command's peak out of the
    // other's figure.
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      // Built after the fork, so the vault belongs to the child alone. The child ends with _exit
      // and never returns into the benchmark library's loop.
      BenchVault v;
      auto& services = v.services;
      // The code below reads id and file_id straight after invoke, so the callbacks must have run
      // by then; an executor that queued the work would break that.
      ipc::InlineExecutor tasks, pool;
      ipc::Registry registry(tasks, pool);
      registry.add(vault::handlers(services));
      std::string id;
      registry.invoke("local_item_save", {{"item", {{"item_type", "secure_note"}, {"title", "n"}}}},
                      [&](ipc::Outcome o) { id = (*o)["id"]; });
      const std::size_t size = std::size_t{50} << 20;
      std::string file_id;
      // The call's arguments as the window holds them when it invokes.
      auto add_args = [&] {
        // For 50 MiB, or 52,428,800 bytes, the base64 text is 69,905,068 characters, so the
        // arguments alone are about 1.33 times the file.
        nlohmann::json args = nlohmann::json::object();
        args["itemId"] = id;
        args["name"] = "big.bin";
        args["content"] = encoding::base64_encode(Bytes(size, 'b'));
        return args;
      };
      auto add = [&](const nlohmann::json& args) {
        // The item was just saved without files, so the first entry is the one this call added.
        registry.invoke("local_file_add_bytes", args, [&](ipc::Outcome o) { file_id = (*o)["files"][0]["id"]; });
      };
      // An export needs a file to be there, so it is added before the peak is reset and its own
      // peak does not count.
      if (do_export) add(add_args());
      // Built before the reset and kept alive through the call. When adding, the large text is
      // therefore still resident and part of the peak.
      nlohmann::json args = do_export ? nlohmann::json{{"itemId", id}, {"fileId", file_id}, {"maxBytes", size}}
                                      : add_args();
      // On Linux, writing 5 here resets the peak to the memory resident now. The temporary stream
      // closes at once, so the reset takes effect before the command runs.
      std::ofstream("/proc/self/clear_refs") << "5";
      if (do_export) {
        registry.invoke("local_file_export", args, [&](ipc::Outcome o) { benchmark::DoNotOptimize(o); });
      } else {
        add(args);
      }
      // Read right after the command, before anything else could raise the peak.
      std::ifstream status("/proc/self/status");
      std::string line;
      long hwm_kb = 0;
      while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) hwm_kb = std::stol(line.substr(6));
      // VmHWM is in units of 1,024 bytes: 102,400 kB is 104,857,600 bytes, a ratio of 2.0 for the
      // 50 MiB file.
      const double ratio = static_cast<double>(hwm_kb) * 1024 / static_cast<double>(size);
      (void)!::write(pipe_fds[1], &ratio, sizeof ratio);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // Blocks until the child writes or ends. The parent has closed its own write end, so a child
    // that dies early gives a short read, not an endless wait.
    if (::read(pipe_fds[0], &peak_ratio, sizeof peak_ratio) != sizeof peak_ratio) state.SkipWithError("child");
    ::close(pipe_fds[0]);
    // Waiting for the child collects it, so no zombie process is left.
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  state.counters["peak_rss_x_file"] = peak_ratio;
  state.SetLabel(do_export ? "local_file_export" : "local_file_add_bytes");
}
// One iteration is enough: the result is the memory counter, and peak_ratio keeps only the last
// child's value.
BENCHMARK(BM_FileCommandPeakRss)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
