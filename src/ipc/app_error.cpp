/*
 * Builds an I/O error from a system code and words an error for display, where only the KeyStore
 * and Io kinds can add to the stored text.
 */
#include "ipc/app_error.hpp"

#include <fmt/format.h>

namespace qv {

AppError AppError::io(std::error_code ec) {
  return AppError(Kind::Io, ec.message(), ec.value());
}

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Message:
    case Kind::Shell:
      return text_;
    case Kind::KeyStore:
      return "the device key store refused: " + text_;
    case Kind::Io:
      if (code_) return fmt::format("{} (os error {})", text_, *code_);
      return text_;
  }
  return text_;
}

}  // namespace qv
