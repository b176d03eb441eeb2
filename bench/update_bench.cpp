// Verifying an update package: the minisign check over a whole package held
// in memory (prehashed and legacy signatures), as update_download and
// update_install run it.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "common/bytes.hpp"
#include "common/encoding.hpp"
#include "platform/minisign.hpp"

namespace {

using namespace qv;

struct Signed {
  platform::minisign::PublicKey key;
  std::string signature;  // as the feed carries it
};

// A key and a signature in minisign's formats, made with OpenSSL here so the
// benchmark needs no outside tool.
Signed sign(const Bytes& data, bool prehashed) {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &pkey);
  EVP_PKEY_CTX_free(kctx);
  Signed out;
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(pkey, out.key.key.data(), &len);
  RAND_bytes(out.key.key_id.data(), 8);

  auto ed_sign = [&](ByteView msg) {
    Bytes sig(64);
    size_t n = 64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  };
  Bytes message = data;
  if (prehashed) {
    message.assign(64, 0);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), message.data(), &n, EVP_blake2b512(), nullptr);
  }
  Bytes sig = ed_sign(message);
  Bytes line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  line.insert(line.end(), out.key.key_id.begin(), out.key.key_id.end());
  line.insert(line.end(), sig.begin(), sig.end());
  const std::string trusted = "timestamp:1 file:package";
  Bytes global_msg = sig;
  global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
  std::string file = "untrusted comment: signature\n" + encoding::base64_encode(line) + "\ntrusted comment: " + trusted +
                     "\n" + encoding::base64_encode(ed_sign(global_msg)) + "\n";
  out.signature = encoding::base64_encode(file);
  EVP_PKEY_free(pkey);
  return out;
}

void BM_VerifyPackage(benchmark::State& state) {
  Bytes package(static_cast<size_t>(state.range(0)) << 20);
  RAND_bytes(package.data(), static_cast<int>(package.size()));
  Signed s = sign(package, state.range(1) != 0);
  for (auto _ : state) {
    auto ok = platform::minisign::verify(s.key, s.signature, package);
    if (!ok) state.SkipWithError(ok.error().c_str());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(package.size()));
}
// Package size in MiB; 1 = prehashed ("ED"), 0 = legacy ("Ed").
BENCHMARK(BM_VerifyPackage)->Args({1, 1})->Args({64, 1})->Args({64, 0})->Unit(benchmark::kMillisecond);

}  // namespace
