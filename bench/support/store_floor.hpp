// The floor of a sealed store's open and save, for the benchmarks that set
// a store beside it: the store's file read, a plaintext of its size
// decrypted and encrypted again with AES-256-GCM and copied once (where the
// store reads and writes its text), and the file's bytes written again
// through write_file_atomic (write, fsync, rename, fsync of the folder).
// Run beside the store with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=5.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/files.hpp"

namespace qv::bench {

inline void store_floor(benchmark::State& state, const std::filesystem::path& file, std::size_t plain_bytes) {
  unsigned char key[32], iv[12], tag[16];
  RAND_bytes(key, sizeof key);
  RAND_bytes(iv, sizeof iv);
  std::vector<unsigned char> sealed(plain_bytes, 's'), opened(plain_bytes), copy(plain_bytes);
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, sealed.data(), &len, sealed.data(), static_cast<int>(plain_bytes));
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  for (auto _ : state) {
    auto content = files::read_file_bounded(file, std::size_t{1} << 32);
    if (!content) state.SkipWithError("read failed");
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_DecryptUpdate(ctx, opened.data(), &len, sealed.data(), static_cast<int>(plain_bytes));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(ctx, opened.data() + len, &len) != 1) state.SkipWithError("tag");
    std::memcpy(copy.data(), opened.data(), plain_bytes);
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, sealed.data(), &len, copy.data(), static_cast<int>(plain_bytes));
    EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    if (!files::write_file_atomic(file, *content)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(sealed.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
  state.counters["plain_bytes"] = static_cast<double>(plain_bytes);
}

}  // namespace qv::bench
