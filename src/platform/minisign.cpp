/*
 * Checks an update package against a minisign public key. Key and signature texts are split into
 * lines, base64-decoded and cut into fixed-size fields; verify then compares key ids, checks the
 * Ed25519 signature over the package or its BLAKE2b-512 digest, and last checks a second signature
 * that covers the trusted comment. Packages on disk are first read whole into private memory, so
 * the check runs on bytes that a later change to the file cannot alter. Failures come back as
 * error texts.
 */
#include "platform/minisign.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/bytes.hpp"
#include "common/encoding.hpp"

namespace qv::platform::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

const std::string kKeyMalformed = "the update public key is not a minisign public key";
const std::string kSigBase64 = "the update signature is not valid base64";
const std::string kSigMalformed = "the update signature is not a minisign signature";
const std::string kSigMismatch = "the update signature does not match the package";
const std::string kTrustedMismatch = "the trusted comment of the update signature does not match";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Splits into lines at "\n", dropping a "\r" before it and one empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b", while
  // "a\n\n" gives "a" and an empty line.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Drops the decoder's own error, so that each caller can report which input was bad.
std::optional<Bytes> decode(std::string_view b64) {
  auto r = encoding::base64_decode(b64);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

// Walks the bytes from last to first: 01 02 03 04 05 06 07 08 becomes "0807060504030201".
std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number.
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

// Returns false for a wrong signature and for an OpenSSL failure alike, so callers cannot tell the
// two apart.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 64>& sig,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest type stays null because Ed25519 does its own hashing and takes the message in one
  // call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because the call can also return a negative value on error, which would count
  // as true.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    return std::nullopt;
  return out;
}

}  // namespace

Result<PublicKey, std::string> parse_key_file(std::string_view text) {
  auto lines = lines_of(text);
  // Exactly two lines: one final newline is accepted, but a further blank line makes three and is
  // refused.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return err(kKeyMalformed);
  auto raw = decode(lines[1]);
  // 42 bytes are the 2 letters "Ed", 8 of key id and 32 of key. The size is tested first, so the
  // indexing and the copies below stay in range.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return err(kKeyMalformed);
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

// The configured value is base64 around the whole key file, whose second line is base64 again, so
// two decodings take place.
Result<PublicKey, std::string> parse_configured_key(std::string_view base64_text) {
  auto file = decode(base64_text);
  if (!file) return err(kKeyMalformed);
  return parse_key_file(as_text(*file));
}

Result<Signature, std::string> parse_signature_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return err(kSigMalformed);
  auto sig = decode(lines[1]);
  auto global = decode(lines[3]);
  if (!sig || !global) return err(kSigBase64);
  // 74 bytes are 2 letters, 8 of key id and 64 of signature; the global signature is a bare 64.
  if (sig->size() != 74 || global->size() != 64) return err(kSigMalformed);
  Signature out;
  // The case of the second letter picks the mode: "Ed" signs the data itself, "ED" its BLAKE2b-512
  // digest.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else {
    return err(kSigMalformed);
  }
  std::copy(sig->begin() + 2, sig->begin() + 10, out.key_id.begin());
  std::copy(sig->begin() + 10, sig->end(), out.signature.begin());
  // Kept without its prefix, because the global signature covers only the text after it.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

Status<std::string> verify(const PublicKey& key, const Signature& signature,
                           std::span<const std::uint8_t> data) {
  // Compared first, so that a signature from another key gets a message naming both ids instead of
  // a plain mismatch.
  if (signature.key_id != key.key_id)
    return err(fmt::format("the update was signed with another key ({}, expected {})",
                           key_id_hex(signature.key_id), key_id_hex(key.key_id)));
  bool good = false;
  if (signature.prehashed) {
    auto digest = blake2b512(data);
    // A failed digest leaves good false and is reported as a mismatch.
    good = digest && ed25519_verify(key.key, signature.signature, *digest);
  } else {
    good = ed25519_verify(key.key, signature.signature, data);
  }
  if (!good) return err(kSigMismatch);
  // The global signature covers the 64 signature bytes followed by the comment, so a 20-byte
  // comment gives an 84-byte message. This ties the comment to this one signature.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, global_message)) return err(kTrustedMismatch);
  return ok_unit;
}

Status<std::string> verify(const PublicKey& key, std::string_view signature_base64,
                           std::span<const std::uint8_t> data) {
  auto file = decode(signature_base64);
  if (!file) return err(kSigBase64);
  auto sig = QV_TRY(parse_signature_file(as_text(*file)));
  return verify(key, sig, data);
}

// munmap needs the mapped length, so the deleter carries it; it is one more than the file size.
void PackageFile::Unmap::operator()(std::uint8_t* p) const { ::munmap(p, length); }

Result<PackageFile, std::string> read_package(const std::filesystem::path& path, std::size_t limit) {
  auto failed = [&](int code) {
    return fmt::format("the update package {} cannot be read: {}", path.string(), std::strerror(code));
  };
  // O_NONBLOCK: a FIFO in the package's place must not hang the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err(failed(errno));
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(failed(errno));
  // Refuses directories, devices and FIFOs, for which st_size does not tell how much can be read.
  if (!S_ISREG(st.st_mode)) return err(fmt::format("the update package {} is not a file", path.string()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Tested before the mapping, so that limit also bounds the memory taken.
  if (size > limit)
    return err(fmt::format("the update package {} is larger than {} bytes", path.string(), limit));
  PackageFile file;
  // One byte over the size, so that a file that grew is seen without
  // reading on. Private memory mapped whole and populated at once, in large
  // pages where the system gives them: taking a fault on each small page as
  // the read fills it costs more than the read. The file itself is not
  // mapped, as one cut short meanwhile would end the process.
  const std::size_t length = static_cast<std::size_t>(size) + 1;
  void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return err(failed(errno));
  // Ownership passes to file before the reading starts, so each error return below unmaps the
  // memory.
  file.data_ = std::unique_ptr<std::uint8_t[], PackageFile::Unmap>(static_cast<std::uint8_t*>(memory),
                                                                   PackageFile::Unmap{length});
  (void)::madvise(memory, length, MADV_HUGEPAGE);
  (void)::madvise(memory, length, MADV_POPULATE_WRITE);
  std::size_t got = 0;
  // With a size of 100, up to 101 bytes are asked for. An unchanged file stops at 100 on end of
  // file; a grown one reaches 101 and ends the loop. A short read just goes round again.
  while (got <= size) {
    const ssize_t n = ::read(fd, file.data_.get() + got, size + 1 - got);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so it is tried again.
      if (errno == EINTR) continue;
      return err(failed(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Catches both directions: fewer bytes when the file was cut short, one more when it grew.
  if (got != size) return err(fmt::format("the update package {} changed while it was read", path.string()));
  // Leaves out the spare byte at the end of the mapping.
  file.size_ = got;
  return file;
}

Status<std::string> verify_file(const PublicKey& key, std::string_view signature_base64,
                                const std::filesystem::path& path, std::size_t limit) {
  // The package memory lives until verify returns and is then unmapped; the caller gets only the
  // verdict.
  const auto file = QV_TRY(read_package(path, limit));
  return verify(key, signature_base64, file.bytes());
}

}  // namespace qv::platform::minisign
