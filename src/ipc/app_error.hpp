// The one error of the native IPC commands, and its display form.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "common/result.hpp"

namespace qv {

class AppError {
 public:
  enum class Kind { Message, KeyStore, Io, Shell };

  static AppError message(std::string text) { return AppError(Kind::Message, std::move(text), {}); }
  static AppError key_store(std::string detail) { return AppError(Kind::KeyStore, std::move(detail), {}); }
  // An operating-system I/O error with its system code.
  static AppError io(std::error_code ec);
  // An I/O error that carries only a message (no system code).
  static AppError io_message(std::string text) { return AppError(Kind::Io, std::move(text), {}); }
  static AppError shell(std::string text) { return AppError(Kind::Shell, std::move(text), {}); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return text_; }
  std::optional<int> os_code() const { return code_; }

  // The display form: what the front end receives.
  std::string display() const;

  bool operator==(const AppError&) const = default;

 private:
  AppError(Kind k, std::string t, std::optional<int> c) : kind_(k), text_(std::move(t)), code_(c) {}
  Kind kind_;
  std::string text_;
  std::optional<int> code_;
};

template <class T>
using AppResult = Result<T, AppError>;

}  // namespace qv
