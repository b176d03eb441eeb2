/*
 * Pins the exact text an AppError shows: message and shell texts come out unchanged, a key store
 * failure gains a prefix, and an io error shows the system's words followed by its number.
 */
#include "ipc/app_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace qv {
namespace {

TEST(AppError, DisplayForms) {
  struct Case {
    AppError error;
    std::string text;
  } cases[] = {
      {AppError::message("No such item."), "No such item."},
      {AppError::key_store("NTE_BAD_KEYSET"), "the device key store refused: NTE_BAD_KEYSET"},
      {AppError::io(std::error_code(5, std::system_category())), "Input/output error (os error 5)"},
      {AppError::shell("unknown path"), "unknown path"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
}  // namespace qv
