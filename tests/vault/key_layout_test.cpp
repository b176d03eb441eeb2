// Key files in layouts the store does not write: the quick reader of the
// store's own layout must refuse whatever OpenSSL's generic decoders refuse,
// and read the same public point from whatever they accept.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/encoding.hpp"
#include "platform/software_key_store.hpp"
#include "support/vault_support.hpp"

namespace qv::vault {
namespace {

using test::from_hex;

// Builds one DER element: the tag, the length in its shortest form, then the content. Lengths
// under 128 take one byte, up to 255 the byte 0x81 and one more, and above that 0x82 and two. The
// whole key file below has 135 bytes of content, so it opens with 30 81 87. With two length bytes
// at most, content must stay under 65536 bytes.
Bytes tlv(std::uint8_t tag, ByteView content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Joins the parts in the order given. An empty part adds nothing, which is how Layout leaves out
// its optional elements.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// These are finished elements with tag and length included, so they go into cat as they are and
// not through tlv.
const Bytes oid_ec_public_key = from_hex("06072a8648ce3d0201");
const Bytes oid_p256 = from_hex("06082a8648ce3d030107");
const Bytes oid_secp256k1 = from_hex("06052b8104000a");

// The parts of the store's layout: PKCS#8 around an ECPrivateKey with the
// public point and no parameters.
struct Layout {
  // The version of the inner ECPrivateKey, an INTEGER of 1. The outer PKCS#8 version is a separate
  // 0, fixed in der().
  Bytes version = from_hex("020101");
  Bytes scalar;
  Bytes parameters;  // the [0] element, empty for none
  Bytes extra;       // anything after the scalar, before [0]
  Bytes public_key;  // the [1] element, empty for none
  // The curve in the outer algorithm identifier, kept apart from `parameters` so that a row can
  // make the two disagree.
  Bytes algorithm_curve = oid_p256;

  // Built from the inside out, because each enclosing length can be written only once its content
  // is complete.
  Bytes der() const {
    const Bytes inner = tlv(0x30, cat({version, tlv(0x04, scalar), extra, parameters, public_key}));
    return tlv(0x30, cat({from_hex("020100"), tlv(0x30, cat({oid_ec_public_key, algorithm_curve})), tlv(0x04, inner)}));
  }
};

// A BIT STRING starts with the count of unused bits in its last byte, then the data. A 65-byte
// point gives a1 44 03 42 00 and then the point.
Bytes public_element(ByteView point, std::uint8_t unused_bits = 0) {
  Bytes bits{unused_bits};
  bits.insert(bits.end(), point.begin(), point.end());
  return tlv(0xa1, tlv(0x03, bits));
}

// What OpenSSL's generic decoders make of a file: the public point of a
// P-256 key, or nothing.
std::optional<Bytes> generic_point(ByteView der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return std::nullopt;
  // The decoder moves p past what it parsed and leaves any trailing bytes alone, so a file counts
  // as whole only if p reached its end.
  const bool whole = p == der.data() + der.size();
  EVP_PKEY* key = whole ? EVP_PKCS82PKEY(info) : nullptr;
  // The conversion does not take ownership of info, so it is freed here whether or not a key came
  // out.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return std::nullopt;
  std::optional<Bytes> point;
  char group[64] = {};
  std::size_t len = 0;
  Bytes out(65);
  // The order matters: len first holds the length of the group name and is then overwritten with
  // that of the point. Only an uncompressed point counts, 0x04 and two 32-byte coordinates, 65
  // bytes in all.
  if (EVP_PKEY_is_a(key, "EC") &&
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
      std::string_view(group, len) == "prime256v1" &&
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) == 1 &&
      len == 65)
    point = out;
  EVP_PKEY_free(key);
  return point;
}

// No row states its own outcome. The generic decoders decide what is right, and the store has to
// agree with them.
TEST(DeviceKeyFiles, TheQuickReaderRefusesWhatTheGenericDecodersRefuse) {
  test::TempDir dir;
  platform::SoftwareKeyStore keys([&]() -> AppResult<std::filesystem::path> { return dir.path(); }, "com.quorel.vidor");
  const std::string name = "com.quorel.vidor.device.0123456789abcdef01234567";
  ASSERT_TRUE(keys.create_key(name));
  // The first row is the layout of the files the store makes.
  const auto made = test::read_file(dir.path() / "device-keys" / (name + ".p8"));
  // The offsets below hold for this exact size. Headers, versions and the algorithm take the first
  // 36 bytes, the scalar the next 32, and the point is the last 65.
  ASSERT_EQ(made.size(), 138u);
  Layout store_layout;
  store_layout.scalar.assign(made.begin() + 36, made.begin() + 68);
  store_layout.public_key = public_element(as_bytes(std::string_view(made).substr(made.size() - 65)));
  // Shows that Layout rebuilds a real file byte for byte, so the rows differ from the store's
  // layout only where they mean to.
  EXPECT_EQ(store_layout.der(), to_bytes(made));
  const Bytes scalar = from_hex(test::vectors()["device_key"]["private_scalar_hex"].get<std::string>());
  // The fixed key's own point, from the vectors' SPKI.
  const Bytes spki = from_hex(test::vectors()["device_key"]["spki_hex"].get<std::string>());
  const Bytes own(spki.end() - 65, spki.end());
  // The base point of P-256: on the curve, but the public point of the scalar 1.
  const Bytes generator = from_hex(
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b31"
      "5ececbb6406837bf51f5");
  // An x fits at most two values of y, so changing the last bit of y alone takes the point off the
  // curve.
  Bytes off_curve = own;
  off_curve.back() ^= 0x01;
  // The prefix carries the parity of y, 02 for even and 03 for odd, followed by x alone.
  Bytes compressed{static_cast<std::uint8_t>(0x02 | (own.back() & 1))};
  compressed.insert(compressed.end(), own.begin() + 1, own.begin() + 33);

  struct Row {
    const char* name;
    Layout layout;
  };
  // Each row starts from a fresh valid layout, so its one change is the only reason for a
  // different answer.
  auto with = [&](auto change) {
    Layout l;
    l.scalar = scalar;
    l.public_key = public_element(own);
    change(l);
    return l;
  };
  const std::vector<Row> rows = {
      {"as the store writes it", with([](Layout&) {})},
      {"without the public point", with([](Layout& l) { l.public_key.clear(); })},
      {"a point off the curve", with([&](Layout& l) { l.public_key = public_element(off_curve); })},
      {"a compressed point", with([&](Layout& l) { l.public_key = public_element(compressed); })},
      {"a point with unused bits", with([&](Layout& l) { l.public_key = public_element(own, 1); })},
      {"the point given twice", with([&](Layout& l) { l.public_key = cat({public_element(own), public_element(own)}); })},
      {"a scalar of zero", with([](Layout& l) { l.scalar = Bytes(32, 0); })},
      {"a scalar of all ones", with([](Layout& l) { l.scalar = Bytes(32, 0xff); })},
      {"a scalar of the group order",
       with([](Layout& l) {
         // A private scalar lies between 1 and the order minus 1, so the order itself is the first
         // value too large.
         l.scalar = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
       })},
      {"version 2", with([](Layout& l) { l.version = from_hex("020102"); })},
      {"an unknown element", with([](Layout& l) { l.extra = from_hex("0500"); })},
      {"parameters naming P-256", with([&](Layout& l) { l.parameters = tlv(0xa0, oid_p256); })},
      {"parameters naming another curve", with([&](Layout& l) { l.parameters = tlv(0xa0, oid_secp256k1); })},
      {"the algorithm naming another curve", with([&](Layout& l) { l.algorithm_curve = oid_secp256k1; })},
      {"another key's point beside the scalar", with([&](Layout& l) { l.public_key = public_element(generator); })},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes der = row.layout.der();
    // The rows share one key name, so the answer has to come from the file just installed and not
    // from an earlier row.
    test::install_key_file(dir.path(), name, der);
    const auto expected = generic_point(der);
    const auto got = keys.export_public_point(name);
    EXPECT_EQ(got.has_value(), expected.has_value()) << (got ? "read" : got.error().display());
    if (!got || !expected) continue;
    EXPECT_EQ(*got, *expected);
    // A file that is read must also be able to sign. The digest is any 32 bytes.
    auto signature = keys.sign_digest(name, Bytes(32, 7));
    EXPECT_TRUE(signature);
  }
}

}  // namespace
}  // namespace qv::vault
