/*
 * Turns the rig's command answers into test expectations: both helpers go through call() and
 * record a non-fatal failure, so a test runs on with a null value or an empty text.
 */
#include "support/vault_rig.hpp"

#include <gtest/gtest.h>

namespace qv::vault::test {

nlohmann::json VaultRig::ok(std::string_view command, const nlohmann::json& args) {
  auto answer = call(command, args);
  EXPECT_TRUE(answer.value.has_value()) << command << " failed: " << answer.failure;
  return answer.value.value_or(nlohmann::json());
}

std::string VaultRig::fails(std::string_view command, const nlohmann::json& args) {
  auto answer = call(command, args);
  EXPECT_FALSE(answer.value.has_value()) << command << " answered " << answer.value.value_or(nullptr).dump();
  return answer.failure;
}

}  // namespace qv::vault::test
