/*
 * Brings a file argument in as owned bytes and sends owned bytes out inside a JSON answer. Size
 * limits are checked before anything is copied or decoded, and either form of argument ends in a
 * buffer with spare room for sealing.
 */
#include "vault/file_content.hpp"

#include "common/json.hpp"
#include "vault/device_files.hpp"

namespace qv::vault {

AppResult<Bytes> decode_file_content(FileArgument content) {
  if (const auto* raw = std::get_if<ByteView>(&content)) {
    if (raw->size() > max_file_bytes) return err(AppError::message("A file is at most 50 MB."));
    Bytes bytes;
    // Reserving first matters: the assign fits that capacity, so the spare room is still there
    // afterwards.
    bytes.reserve(raw->size() + device_file_overhead);
    bytes.assign(raw->begin(), raw->end());
    return bytes;
  }
  const auto text = std::get<std::string_view>(content);
  if (text.size() > max_content_chars) return err(AppError::message("A file is at most 50 MB."));
  // Room for the sealed file's frame: the bytes are sealed where they lie.
  auto bytes = encoding::base64_decode_with_room(text, device_file_overhead);
  if (!bytes) return err(AppError::message("That file could not be read."));
  return std::move(*bytes);
}

nlohmann::ordered_json file_content(std::string name, Bytes&& bytes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = std::move(name);
  // Read before the next line moves the bytes away.
  out["size"] = bytes.size();
  out["content"] = json::bytes_value<nlohmann::ordered_json>(std::move(bytes));
  return out;
}

}  // namespace qv::vault
