#include "vault/file_content.hpp"

#include "vault/device_files.hpp"

namespace qv::vault {

AppResult<Bytes> decode_file_content(std::string_view content) {
  if (content.size() > max_content_chars) return err(AppError::message("A file is at most 50 MB."));
  // Room for the sealed file's frame: the bytes are sealed where they lie.
  auto bytes = encoding::base64_decode_with_room(content, device_file_overhead);
  if (!bytes) return err(AppError::message("That file could not be read."));
  return std::move(*bytes);
}

nlohmann::ordered_json file_content(std::string name, ByteView bytes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = std::move(name);
  out["size"] = bytes.size();
  out["content"] = encoding::base64_encode(bytes);
  return out;
}

}  // namespace qv::vault
