/*
 * Answers each biometric question with a fixed refusal, while still running the prompt through its
 * cleaning.
 */
#include "vault/hello.hpp"

#include <exception>

#include "common/text.hpp"

namespace qv::vault {

namespace {

nlohmann::ordered_json status(const char* reason) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["available"] = false;
  out["kind"] = "none";
  out["reason"] = reason;
  return out;
}

}  // namespace

nlohmann::ordered_json biometric_status() {
  try {
    return status("Windows Hello arrives with the Windows build.");
  } catch (const std::exception&) {
    return status("Could not ask the system.");
  }
}

std::string biometric_prompt(std::string_view reason) {
  std::string prompt;
  text::push_clean_text(prompt, reason, 120);
  // The trimmed text serves only this test; a prompt that holds anything else is returned with its
  // outer spaces.
  if (text::trim_white_space(prompt).empty()) return "open Quorel Vidor";
  return prompt;
}

nlohmann::ordered_json biometric_verify(std::string_view reason) {
  try {
    // The prompt goes nowhere: this build has no Windows Hello to show it.
    (void)biometric_prompt(reason);
  } catch (const std::exception&) {
  }
  // Converts to the JSON value `false`, the same whether the prompt was built or threw.
  return false;
}

}  // namespace qv::vault
