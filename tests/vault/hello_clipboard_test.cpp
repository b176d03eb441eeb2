// The Hello answers and the timed clipboard clear, against the fake
// clipboard; the delays are read off what the command hands to `after`.
#include <gtest/gtest.h>

#include "vault/clipboard_copy.hpp"
#include "vault/hello.hpp"
#include "support/vault_rig.hpp"

namespace qv::vault {
namespace {

using test::VaultRig;
using Json = nlohmann::json;

TEST(Hello, AnswersForAComputerWithoutIt) {
  VaultRig rig;
  // Compared as text, so a change in a key, a value or the wording shows. nlohmann::json writes
  // object keys in sorted order, which keeps this stable.
  EXPECT_EQ(rig.ok("biometric_status").dump(),
            R"({"available":false,"kind":"none","reason":"Windows Hello arrives with the Windows build."})");
  // An empty reason or one made of control characters is still a plain false, not a failure; only
  // leaving the argument out is an error.
  for (const char* reason : {"", "unlock Quorel Vidor", "\x01\x02"})
    EXPECT_EQ(rig.ok("biometric_verify", {{"reason", reason}}), Json(false)) << reason;
  EXPECT_EQ(rig.fails("biometric_verify"),
            "invalid args `reason` for command `biometric_verify`: command biometric_verify missing required key reason");
}

TEST(Hello, ThePromptIsCleanedAndCut) {
  // The default text takes over when nothing is left. In the second case the control character is
  // dropped and the white space trimmed, which empties the string.
  EXPECT_EQ(biometric_prompt(""), "open Quorel Vidor");
  EXPECT_EQ(biometric_prompt(" \t\x07 "), "open Quorel Vidor");
  EXPECT_EQ(biometric_prompt("sign\x1b in"), "sign in");
  EXPECT_EQ(biometric_prompt(std::string(130, 'x')), std::string(120, 'x'));
}

class Clipboard : public ::testing::Test {
 protected:
  VaultRig rig;
  // The delay is passed as Json so that the default and typed numbers go the same way.
  Json copy(std::string value, Json after = 30) {
    return rig.ok("clipboard_copy_secret", {{"value", std::move(value)}, {"clearAfterSeconds", std::move(after)}});
  }
};

TEST_F(Clipboard, TheDelayIsClampedToFiveToOneHundredTwentySeconds) {
  for (auto [given, used] : {std::pair<std::uint64_t, int>{0, 5}, {5, 5}, {6, 6}, {30, 30}, {120, 120}, {3600, 120}}) {
    // Each copy adds an entry, so the list is emptied to keep index 0 on the current one.
    rig.later.clear();
    EXPECT_EQ(copy("s", given), Json(nullptr));
    ASSERT_EQ(rig.later.size(), 1u);
    EXPECT_EQ(rig.later[0].delay.count(), used) << given;
  }
}

TEST_F(Clipboard, TheClearTakesOnlyTheSameValue) {
  copy("p\u00e4ssw\u00f6rd");
  EXPECT_TRUE(rig.clipboard.holds_secret());
  EXPECT_EQ(rig.clipboard.text(), "p\u00e4ssw\u00f6rd");
  rig.run_later();
  EXPECT_EQ(rig.clipboard.text(), std::nullopt);

  // Something else copied meanwhile stays, text or not.
  copy("secret-1");
  rig.clipboard.copy_elsewhere("a note");
  rig.run_later();
  EXPECT_EQ(rig.clipboard.text(), "a note");
  copy("secret-1");
  rig.clipboard.copy_elsewhere(std::nullopt);  // an image
  rig.run_later();
  // Only the very first copy was cleared; the two runs that met foreign content added nothing to
  // the count.
  EXPECT_EQ(rig.clipboard.clears(), 1);

  // The same secret copied again by hand is still cleared.
  copy("secret-2");
  rig.clipboard.copy_elsewhere("secret-2");
  rig.run_later();
  EXPECT_EQ(rig.clipboard.text(), std::nullopt);

  // Two copies: the first clear leaves the second value, the second clears it.
  copy("A");
  copy("B");
  // Taking the list out allows each clear to be run by hand, in the order they were set.
  auto due = std::move(rig.later);
  rig.later.clear();
  due[0].work();
  EXPECT_EQ(rig.clipboard.text(), "B");
  due[1].work();
  EXPECT_EQ(rig.clipboard.text(), std::nullopt);
}

TEST_F(Clipboard, AFailedWriteIsTheFailureAndStartsNoClear) {
  rig.clipboard.fail_writes_with("the clipboard is not available");
  EXPECT_EQ(rig.fails("clipboard_copy_secret", {{"value", "s"}, {"clearAfterSeconds", 30}}),
            "the clipboard is not available");
  // Scheduling comes after a successful write, so a failed copy leaves no timer behind that could
  // clear something else.
  EXPECT_TRUE(rig.later.empty());
  EXPECT_EQ(rig.fails("clipboard_copy_secret", {{"value", "s"}, {"clearAfterSeconds", -1}}),
            "invalid args `clearAfterSeconds` for command `clipboard_copy_secret`: invalid value: integer `-1`, "
            "expected u64");
}

}  // namespace
}  // namespace qv::vault
