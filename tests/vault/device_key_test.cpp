/*
 * Checks the life of a device signing key, from its DER and SPKI encoding and the private file
 * that holds it to the names saved in state.json and the key stores that are tried. Commands run
 * through a VaultRig, and the tests then read back both the key directory and the saved state, so
 * a change to one without the other shows. A key is pending after device_key_create, active after
 * device_key_commit and gone after device_key_forget; device_key_sign prefers the pending one.
 * KeyWorld brings a fresh rig to a chosen stage of that life for the state tests.
 */
#include "vault/device_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/encoding.hpp"
#include "common/testing/write_faults.hpp"
#include "platform/testing/fake_key_store.hpp"
#include "support/vault_rig.hpp"

namespace qv::vault {
namespace {

using test::from_b64;
using test::from_hex;
using test::VaultRig;
using Json = nlohmann::json;

// The expected bytes come from stored vectors, so an encoding mistake that signing and verifying
// might share still shows here.
TEST(DerEncoding, MatchesTheKnownAnswers) {
  for (const auto& row : test::vectors()["der_integer"])
    EXPECT_EQ(encoding::hex_encode(der_integer(from_hex(row["in"].get<std::string>()))), row["out"].get<std::string>())
        << row["in"];
  for (const auto& row : test::vectors()["der_signature"]) {
    // The raw signature is r followed directly by s, with no lengths between them, so each half
    // has to keep its full width for the split to fall in the right place.
    Bytes raw = from_hex(row["r"].get<std::string>());
    const Bytes s = from_hex(row["s"].get<std::string>());
    raw.insert(raw.end(), s.begin(), s.end());
    auto der = der_signature(raw);
    ASSERT_TRUE(der);
    EXPECT_EQ(encoding::hex_encode(*der), row["der"].get<std::string>()) << row["r"];
  }
  // A raw P-256 signature is 32 + 32 = 64 bytes. With 63 the halves cannot be told apart, so the
  // answer must be an error and not a shorter DER value.
  auto short_sig = der_signature(Bytes(63, 1));
  ASSERT_FALSE(short_sig);
  EXPECT_EQ(short_sig.error().display(), "the device key store refused: not a P-256 signature");
}

// Installs a fixed private key and follows it through export_public_point and public_key_info.
// Because the key does not change between runs, the whole SPKI can be compared with a stored
// answer.
TEST(DeviceKeyFiles, ThePublicKeyOfAFixedKeyMatchesTheIndependentEncoding) {
  test::TempDir dir;
  const std::string name = "com.quorel.vidor.device.0123456789abcdef01234567";
  test::install_key_file(dir.path(), name, from_b64(test::vectors()["device_key"]["pkcs8_b64"].get<std::string>()));
  platform::SoftwareKeyStore keys([&]() -> AppResult<std::filesystem::path> { return dir.path(); }, "com.quorel.vidor");
  auto point = keys.export_public_point(name);
  ASSERT_TRUE(point) << point.error().display();
  auto spki = public_key_info(*point);
  ASSERT_TRUE(spki);
  // An SPKI for P-256 is a 26-byte header and a 65-byte uncompressed point (0x04, 32 bytes of x,
  // 32 bytes of y), which makes 91.
  EXPECT_EQ(spki->size(), 91u);
  EXPECT_EQ(encoding::base64_encode(*spki), test::vectors()["device_key"]["spki_b64"].get<std::string>());
}

TEST(DeviceKeyFiles, ThePublicKeyIsTheOneOpenSslReadsFromTheKeyFile) {
  VaultRig rig;
  const auto answer = rig.ok("device_key_create");
  // A key's file is its name with ".p8" added, and the name is taken from the saved state. This
  // also shows that the state names the file that was really written.
  const auto file = rig.key_dir() / (*rig.state.load_stored().pending_key + ".p8");
  const auto der = test::read_file(file);
  // d2i_AutoPrivateKey moves the pointer it is given past the bytes it reads, so it gets this
  // separate pointer and not the buffer's own.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(key, nullptr);
  // Starting from null makes i2d_PUBKEY allocate the output itself; the buffer then belongs to
  // this test and goes back through OPENSSL_free.
  unsigned char* spki = nullptr;
  const int len = i2d_PUBKEY(key, &spki);
  ASSERT_GT(len, 0);
  EXPECT_EQ(answer["public_key"], encoding::base64_encode(ByteView(spki, static_cast<std::size_t>(len))));
  OPENSSL_free(spki);
  EVP_PKEY_free(key);
}

// A valid name is the app's prefix, ".device." and exactly 24 lowercase hex digits. The rows break
// one part at a time: letter case, 23 or 25 digits, path characters, a foreign prefix and no name
// at all. The row that climbs to /etc has 24 characters after the prefix, so a check of length
// alone would let it through.
TEST(DeviceKeyFiles, NamesAreCheckedBeforeAnyPathIsBuilt) {
  test::TempDir dir;
  platform::SoftwareKeyStore keys([&]() -> AppResult<std::filesystem::path> { return dir.path(); }, "com.quorel.vidor");
  const std::vector<std::pair<std::string, bool>> names = {
      {"com.quorel.vidor.device.0123456789abcdef01234567", true},
      {"com.quorel.vidor.device.0123456789ABCDEF01234567", false},
      {"com.quorel.vidor.device.0123456789abcdef0123456", false},
      {"com.quorel.vidor.device.0123456789abcdef012345678", false},
      {"com.quorel.vidor.device.../../../../etc/passwd00", false},
      {"com.quorel.vidor.device./23456789abcdef01234567", false},
      {"other.app.device.0123456789abcdef01234567", false},
      {"", false},
  };
  for (const auto& [name, valid] : names) {
    EXPECT_EQ(keys.valid_key_name(name), valid) << name;
    // The valid name is tested for its form alone and no key is made for it; otherwise the
    // directory could not be empty at the end.
    if (valid) continue;
    // Both calls run while the list is built, before the first result is looked at. A malformed
    // name gives the same error as an absent key.
    for (auto result : {keys.create_key(name), keys.delete_key(name)}) {
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().display(), "the device key store refused: the device key is missing from the key store");
    }
    EXPECT_FALSE(keys.holds_key(name));
  }
  // An empty directory shows that none of the refused create_key calls left a file behind.
  EXPECT_TRUE(test::list_dir(dir.path()).empty());
}

TEST(DeviceKeyFiles, ArePrivateAndTheirOwnersChecked) {
  VaultRig rig;
  const auto created = rig.ok("device_key_create");
  const auto name = *rig.state.load_stored().pending_key;
  const auto file = rig.key_dir() / (name + ".p8");
  EXPECT_EQ(test::mode_of(rig.key_dir()), 0700u);
  EXPECT_EQ(test::mode_of(file), 0600u);
  ::chmod(file.c_str(), 0644);
  // Signing must still work with the loosened file, and it puts the mode back to 0600 on the way.
  rig.ok("device_key_sign", {{"message", "x"}});
  EXPECT_EQ(test::mode_of(file), 0600u);
  // Giving a file away needs root, so other users stop here with the mode checks above already
  // made.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  // Root can read a 0600 file whoever owns it, so the refusal that follows has to come from
  // comparing the owner and not from a failed open.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(rig.fails("device_key_sign", {{"message", "x"}}),
            "the device key store refused: the device key is missing from the key store");
}

// A plain open of a FIFO for reading waits until somebody writes to it. If the key were read that
// way, this test would hang instead of failing.
TEST(DeviceKeyFiles, AFifoInAKeysPlaceIsMissingWithoutWaiting) {
  VaultRig rig;
  rig.ok("device_key_create");
  const auto file = rig.key_dir() / (*rig.state.load_stored().pending_key + ".p8");
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(rig.fails("device_key_sign", {{"message", "x"}}),
            "the device key store refused: the device key is missing from the key store");
}

TEST(DeviceKeyFiles, ALinkInAKeysPlaceIsMissingAndWhatItNamesIsLeftAlone) {
  VaultRig rig;
  rig.ok("device_key_create");
  const auto file = rig.key_dir() / (*rig.state.load_stored().pending_key + ".p8");
  test::TempDir outside;
  const auto real = outside.path() / "key.p8";
  // The link leads to a real, well-formed key, so a reader that followed it would sign
  // successfully and the test would notice.
  std::filesystem::rename(file, real);
  ASSERT_EQ(::chmod(real.c_str(), 0644), 0);
  std::filesystem::create_symlink(real, file);
  EXPECT_EQ(rig.fails("device_key_sign", {{"message", "x"}}),
            "the device key store refused: the device key is missing from the key store");
  // Signing tightens an ordinary 0644 key file to 0600, as ArePrivateAndTheirOwnersChecked shows.
  // A target still at 0644 means that step did not reach through the link.
  EXPECT_EQ(test::mode_of(real), 0644u);
}

// The key stays decoded between signatures; each change to its file must
// still reach the next signature. The file is made an hour old first, as a
// key made at pairing is, so that the first signature keeps it in memory.
TEST(DeviceKeyFiles, AChangedReplacedOrRemovedKeyFileIsReadAgain) {
  enum class Change { RewrittenInPlace, ReplacedByRename, Removed };
  for (const auto change : {Change::RewrittenInPlace, Change::ReplacedByRename, Change::Removed}) {
    SCOPED_TRACE(static_cast<int>(change));
    // A second rig supplies another well-formed key, so the changed file still parses and the
    // signature alone reveals which key was used.
    VaultRig other;
    const auto other_answer = other.ok("device_key_create");
    const auto other_key = test::read_file(other.key_dir() / (*other.state.load_stored().pending_key + ".p8"));

    VaultRig rig;
    const auto first_spki = from_b64(rig.ok("device_key_create")["public_key"].get<std::string>());
    const auto file = rig.key_dir() / (*rig.state.load_stored().pending_key + ".p8");
    const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), hour_ago, 0), 0);
    // The first signature loads the key and the second can be answered from memory, so the change
    // below meets a key that is already held.
    for (int i = 0; i < 2; ++i)
      EXPECT_TRUE(test::verifies(first_spki, "before",
                                 from_b64(rig.ok("device_key_sign", {{"message", "before"}}).get<std::string>())));

    switch (change) {
      case Change::RewrittenInPlace: {
        // Mode "r+b" overwrites from the start without truncating or replacing the file, so the
        // inode stays the same and the modification time is what moves.
        std::FILE* f = std::fopen(file.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(other_key.data(), 1, other_key.size(), f), other_key.size());
        ASSERT_EQ(std::fclose(f), 0);
        break;
      }
      case Change::ReplacedByRename: {
        const auto beside = rig.key_dir() / "replacement";
        test::write_file(beside, other_key);
        ASSERT_EQ(::chmod(beside.c_str(), 0600), 0);
        // The same times as the file it replaces: only the inode tells them apart.
        ASSERT_EQ(::utimensat(AT_FDCWD, beside.c_str(), hour_ago, 0), 0);
        std::filesystem::rename(beside, file);
        break;
      }
      case Change::Removed: std::filesystem::remove(file); break;
    }
    if (change == Change::Removed) {
      EXPECT_EQ(rig.fails("device_key_sign", {{"message", "after"}}),
                "the device key store refused: the device key is missing from the key store");
      continue;
    }
    const auto after = from_b64(rig.ok("device_key_sign", {{"message", "after"}}).get<std::string>());
    EXPECT_TRUE(test::verifies(from_b64(other_answer["public_key"].get<std::string>()), "after", after));
    // Checking against the old key as well rules out a signature made from the copy in memory.
    EXPECT_FALSE(test::verifies(first_spki, "after", after));
  }
}

// Signatures from several threads at once, with the key in memory and while
// it is read again.
TEST(DeviceKeyFiles, SignFromSeveralThreadsAtOnce) {
  VaultRig rig;
  const auto spki = from_b64(rig.ok("device_key_create")["public_key"].get<std::string>());
  const auto file = rig.key_dir() / (*rig.state.load_stored().pending_key + ".p8");
  const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // Each thread takes its own copy of t, because the loop changes the variable while earlier
  // threads are already running. Everything else is shared by reference, which is sound because
  // the threads are joined before the locals go away.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // One thread keeps moving the file's times, so the others see the
        // key both from memory and read afresh.
        if (t == 0) ::utimensat(AT_FDCWD, file.c_str(), i % 2 ? hour_ago : nullptr, 0);
        // Threads count good answers in an atomic instead of asserting one by one. A refused or
        // wrong signature leaves the total below 4 threads x 25 rounds = 100.
        auto answer = device_key_sign(rig.services, "m");
        if (answer && test::verifies(spki, "m", from_b64(answer->get<std::string>()))) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 100);
}

// The key states of state.json and what each command does to them.
enum class Key { None, Pending, Active, New };
// In terms of keys, NotPaired has none, Pairing has a pending one, Paired has an active one and a
// device record, and RePairing has all three. Key::New stands for a key made by the command under
// test, which has no name until that command has run.
enum class State { NotPaired, Pairing, Paired, RePairing };

const char* state_name(State s) {
  switch (s) {
    case State::NotPaired: return "not paired";
    case State::Pairing: return "pairing";
    case State::Paired: return "paired";
    case State::RePairing: return "re-pairing";
  }
  // The switch covers every enumerator; this return serves a value outside the enum, for which the
  // function must still give back a string.
  return "";
}

// One computer's key world: the rig, and the names and public keys of the
// keys made in it.
struct KeyWorld {
  VaultRig rig;
  std::map<std::string, std::string> public_keys;  // key name -> b64 SPKI
  // Maps a role to the key name that holds it at the moment. A role without an entry has no key,
  // and name_of turns that into nullopt.
  std::map<Key, std::string> names;

  // Makes a key through the command and files its public key under the name found in the saved
  // state. If nothing was saved as pending, the name is empty.
  std::string create() {
    const auto answer = rig.ok("device_key_create");
    EXPECT_EQ(answer["key_storage"], "software_ksp");
    const auto name = rig.state.load_stored().pending_key.value_or("");
    public_keys[name] = answer["public_key"].get<std::string>();
    return name;
  }
  // Builds the states cumulatively, each going on from the one before and returning once its own
  // is reached, so it has to start from a fresh world. A failed ASSERT in here leaves this
  // function but not the test that called it.
  void reach(State s) {
    if (s == State::NotPaired) return;
    names[Key::Pending] = create();
    if (s == State::Pairing) return;
    rig.ok("device_key_commit");
    // Committing promotes the same key, so its name moves from one role to the other. Leaving the
    // old entry would make name_of report a pending key that the state no longer has.
    names[Key::Active] = names[Key::Pending];
    names.erase(Key::Pending);
    // The commit deals with keys and leaves the device record as it was, so the record that makes
    // the computer count as paired is written straight into the state.
    ASSERT_TRUE(rig.state.update([](Stored& st) -> Status<AppError> {
      st.device = DeviceState{"standard", "https://api.orbiline.test", "dev-1", "Desk", "software_ksp"};
      return ok_unit;
    }));
    if (s == State::Paired) return;
    names[Key::Pending] = create();
  }
  // Returns an optional so that the result compares directly with pending_key and active_key in
  // Stored, where no key is also nullopt.
  std::optional<std::string> name_of(Key k) const {
    if (k == Key::None) return std::nullopt;
    auto it = names.find(k);
    return it == names.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // A set makes the comparison independent of the order in which the directory is listed.
  std::set<std::string> key_files() const {
    std::set<std::string> out;
    for (const auto& f : test::list_dir(rig.key_dir())) out.insert(f);
    return out;
  }
  // Every role passed in must have a name by now, since the optional is dereferenced unchecked;
  // Key::None is not allowed, and Key::New must have been entered first.
  std::set<std::string> files_of(const std::vector<Key>& keys) const {
    std::set<std::string> out;
    for (auto k : keys) out.insert(*name_of(k) + ".p8");
    return out;
  }
};

// Runs create, commit and forget from each of the four states, twelve rows in all, and compares
// the saved names, the device record and the key files with the row.
TEST(DeviceKeyStates, Table) {
  struct Row {
    State state;
    const char* command;
    std::string failure;  // empty: answers
    // Apart from New, roles mean what they meant before the command. A commit row with Pending in
    // the active column says that the key which was pending is now the active one.
    Key pending, active;
    // True compares the device record with the one before the command, whether or not there was
    // one; false demands that it is gone.
    bool device_kept;
    // This is the whole content of the key directory, so a leftover file fails the row just as a
    // missing one does.
    std::vector<Key> files;
  };
  const std::string not_paired = "no key is being paired";
  // Take commit while re-pairing: keys A (active) and B (pending) exist, B becomes active, nothing
  // is pending, and B's file is the one that remains, so A's was deleted. Forget in the same state
  // goes the other way: B is dropped, while A and the device record stay.
  const std::vector<Row> rows = {
      {State::NotPaired, "device_key_create", "", Key::New, Key::None, true, {Key::New}},
      {State::Pairing, "device_key_create", "", Key::New, Key::None, true, {Key::New}},
      {State::Paired, "device_key_create", "", Key::New, Key::Active, true, {Key::Active, Key::New}},
      {State::RePairing, "device_key_create", "", Key::New, Key::Active, true, {Key::Active, Key::New}},
      {State::NotPaired, "device_key_commit", not_paired, Key::None, Key::None, true, {}},
      {State::Pairing, "device_key_commit", "", Key::None, Key::Pending, true, {Key::Pending}},
      {State::Paired, "device_key_commit", not_paired, Key::None, Key::Active, true, {Key::Active}},
      {State::RePairing, "device_key_commit", "", Key::None, Key::Pending, true, {Key::Pending}},
      {State::NotPaired, "device_key_forget", "", Key::None, Key::None, false, {}},
      {State::Pairing, "device_key_forget", "", Key::None, Key::None, true, {}},
      {State::Paired, "device_key_forget", "", Key::None, Key::None, false, {}},
      {State::RePairing, "device_key_forget", "", Key::None, Key::Active, true, {Key::Active}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(state_name(row.state)) + " x " + row.command);
    KeyWorld w;
    auto& rig = w.rig;
    auto& names = w.names;
    w.reach(row.state);
    auto name_of = [&](Key k) { return w.name_of(k); };
    auto key_files = [&] { return w.key_files(); };
    auto files_of = [&](const std::vector<Key>& keys) { return w.files_of(keys); };
    const auto device_before = rig.state.load_stored().device;
    // Uses call and not ok, because refusal is an expected outcome in some rows and its text is
    // part of the row.
    auto answer = rig.call(row.command);
    if (row.failure.empty()) {
      ASSERT_TRUE(answer.value) << answer.failure;
    } else {
      EXPECT_EQ(answer.failure, row.failure);
    }
    const Stored after = rig.state.load_stored();
    // A new key must differ from any earlier pending one. Its name is entered here, before
    // files_of has to resolve Key::New below.
    if (row.pending == Key::New) {
      ASSERT_TRUE(after.pending_key);
      EXPECT_NE(after.pending_key, name_of(Key::Pending));
      names[Key::New] = *after.pending_key;
    } else {
      EXPECT_EQ(after.pending_key, name_of(row.pending));
    }
    EXPECT_EQ(after.active_key, name_of(row.active));
    EXPECT_EQ(after.device, row.device_kept ? device_before : std::nullopt);
    EXPECT_EQ(key_files(), files_of(row.files));
  }
}

// While re-pairing, both keys exist and the signature has to come from the pending one. Each
// signature is checked with the public key recorded for the expected role, so a signature from the
// other key fails.
TEST(DeviceKeyStates, SignUsesThePendingKeyFirst) {
  const std::vector<std::pair<State, Key>> rows = {
      {State::Pairing, Key::Pending}, {State::Paired, Key::Active}, {State::RePairing, Key::Pending}};
  for (const auto& [state, key] : rows) {
    SCOPED_TRACE(state_name(state));
    KeyWorld w;
    w.reach(state);
    auto& rig = w.rig;
    // The empty message, one with line breaks and one outside ASCII show that the exact bytes are
    // signed, with nothing trimmed or converted.
    for (const std::string message : {"", "quorel-authenticator/v1\ndesktop_request\nGET\n/x\nd\n1\nabc", "é"}) {
      const auto answer = rig.ok("device_key_sign", {{"message", message}});
      const auto der = from_b64(answer.get<std::string>());
      EXPECT_EQ(der.at(0), 0x30);
      // Each integer takes at most 33 bytes of value and 2 of header, so two make 70, and the
      // outer SEQUENCE header (tag 0x30 and a length) brings it to 72.
      EXPECT_LE(der.size(), 72u);
      EXPECT_TRUE(test::verifies(from_b64(w.public_keys.at(*w.name_of(key))), message, der));
    }
  }
  VaultRig rig;
  EXPECT_EQ(rig.fails("device_key_sign", {{"message", "x"}}), "this computer is not connected");
}

TEST(DeviceKeyStates, ThePublicKeyIsTheSpkiOfTheKey) {
  VaultRig rig;
  const auto answer = rig.ok("device_key_create");
  const auto spki = from_b64(answer["public_key"].get<std::string>());
  // Base64 writes 4 characters for every 3 bytes begun: 91 bytes make 31 groups, or 124
  // characters.
  EXPECT_EQ(answer["public_key"].get<std::string>().size(), 124u);
  ASSERT_EQ(spki.size(), 91u);
  EXPECT_TRUE(std::equal(std::begin(spki_prefix), std::end(spki_prefix), spki.begin()));
  // The point follows the 26-byte prefix, and 0x04 marks it as uncompressed, with both coordinates
  // present.
  EXPECT_EQ(spki[26], 0x04);
}

// Forgetting a key whose file is gone is an error and not a quiet success, and the state must come
// out unchanged. The later signature then complains of a missing key rather than of a computer
// that is not connected, which shows that the name is still recorded.
TEST(DeviceKeyStates, ForgettingAKeyRemovedByHandKeepsThePairing) {
  KeyWorld w;
  auto& rig = w.rig;
  w.reach(State::Paired);
  std::filesystem::remove(rig.key_dir() / (*w.name_of(Key::Active) + ".p8"));
  const Stored before = rig.state.load_stored();
  EXPECT_EQ(rig.fails("device_key_forget"), "the device key store refused: the device key is missing from the key store");
  EXPECT_EQ(rig.state.load_stored(), before);
  EXPECT_EQ(rig.fails("device_key_sign", {{"message", "x"}}),
            "the device key store refused: the device key is missing from the key store");
}

TEST(DeviceKeyStates, AFailedStateSaveKeepsTheKeysTheStateNames) {
  KeyWorld w;
  auto& rig = w.rig;
  w.reach(State::RePairing);
  const Stored before = rig.state.load_stored();
  const auto files_before = w.key_files();
  {
    // The fault hits the rename of state.json alone, so key files can still be written while the
    // state cannot be saved. It ends with this block, before the final signature.
    qv::testing::ScopedWriteFault fault(files::WriteStep::Rename, std::make_error_code(std::errc::no_space_on_device),
                                        rig.dir.path() / "state.json");
    EXPECT_FALSE(rig.fails("device_key_create").empty());
    EXPECT_FALSE(rig.fails("device_key_commit").empty());
  }
  EXPECT_EQ(rig.state.load_stored(), before);
  // Equal file sets mean that the failed create removed the key it had just made, and that the
  // failed commit did not delete the old active key.
  EXPECT_EQ(w.key_files(), files_before);
  rig.ok("device_key_sign", {{"message", "still signs"}});
}

TEST(DeviceKeyProviders, AreTriedInOrder) {
  VaultRig rig;
  platform::testing::FakeKeyStore tpm("tpm"), software("software_ksp");
  // The list order is the order of preference, and the name given to the store that made the key
  // comes back as key_storage.
  rig.services.key_providers = {&tpm, &software};

  tpm.fail_create = "no TPM here";
  auto answer = rig.ok("device_key_create");
  EXPECT_EQ(answer["key_storage"], "software_ksp");
  EXPECT_EQ(software.key_count(), 1u);

  // The new key comes from the first store while the replaced one sits in the second, so deleting
  // the old key has to reach the store that holds it.
  tpm.fail_create.clear();
  answer = rig.ok("device_key_create");
  EXPECT_EQ(answer["key_storage"], "tpm");
  EXPECT_EQ(tpm.key_count() + software.key_count(), 1u);  // the replaced pending key is gone
  rig.ok("device_key_sign", {{"message", "x"}});

  // When every store refuses to create, the error reported is that of the last one tried.
  tpm.fail_create = "no TPM here";
  software.fail_create = "software store refused";
  EXPECT_EQ(rig.fails("device_key_create"), "the device key store refused: software store refused");

  // An export failure ends the command: no further provider, nothing recorded.
  tpm.fail_create.clear();
  software.fail_create.clear();
  tpm.fail_export = "cannot export";
  const Stored before = rig.state.load_stored();
  EXPECT_EQ(rig.fails("device_key_create"), "the device key store refused: cannot export");
  EXPECT_EQ(rig.state.load_stored(), before);
  // The one key left is the earlier pending one; the key whose export failed has been removed
  // again.
  EXPECT_EQ(tpm.key_count() + software.key_count(), 1u);

  tpm.fail_export.clear();
  // The pending key lives in the first store, so signing goes there. A raw signature of the wrong
  // length must be caught when it is converted to DER and not passed on.
  tpm.short_signatures = true;
  EXPECT_EQ(rig.fails("device_key_sign", {{"message", "x"}}), "the device key store refused: not a P-256 signature");
  tpm.short_signatures = false;
  tpm.fail_sign = "the TPM is busy";
  EXPECT_EQ(rig.fails("device_key_sign", {{"message", "x"}}), "the device key store refused: the TPM is busy");
}

TEST(DeviceKeyCommands, CheckTheirArguments) {
  VaultRig rig;
  EXPECT_EQ(rig.fails("device_key_sign"),
            "invalid args `message` for command `device_key_sign`: command device_key_sign missing required key message");
  // The wording after the prefix is left open; rfind from position 0 returning 0 is a test that
  // the text starts this way.
  EXPECT_EQ(rig.fails("device_key_sign", {{"message", 5}}).rfind("invalid args `message` for command `device_key_sign`: ", 0), 0u);
}

}  // namespace
}  // namespace qv::vault
