#include "vault/commands.hpp"

#include "common/json.hpp"

#include "vault/cache.hpp"
#include "vault/clipboard_copy.hpp"
#include "vault/device_key.hpp"
#include "vault/file_commands.hpp"
#include "vault/hello.hpp"
#include "vault/local_items.hpp"
#include "vault/open_copies.hpp"
#include "vault/picked.hpp"

namespace qv::vault {

namespace {

ipc::Outcome answer(AppResult<nlohmann::json> result) {
  if (!result) return err(ipc::to_invoke_error(result.error()));
  return std::move(*result);
}

// A file's base64 text, read in place: it can be tens of megabytes.
Result<const std::string*, ipc::Failure> content_text(const ipc::Args& args) {
  const auto& raw = args.raw();
  if (raw.is_object())
    if (const auto it = raw.find("content"); it != raw.end() && it->is_string())
      return &it->get_ref<const std::string&>();
  return err(args.text("content").error());
}

Result<std::vector<std::string>, ipc::Failure> text_list(const ipc::Args& args, std::string_view key) {
  const auto list = QV_TRY(args.array(key));
  std::vector<std::string> out;
  for (const auto& element : list) {
    const auto* text = json::as_string(element);
    if (text == nullptr) return err(args.invalid(key, json::invalid_type(element, "a string")));
    out.push_back(*text);
  }
  return out;
}

}  // namespace

void register_vault_commands(ipc::Registry& registry, VaultServices& services) {
  VaultServices* s = &services;
  registry.add("device_key_create", [s](const ipc::Args&) { return answer(device_key_create(*s)); });
  registry.add("device_key_commit", [s](const ipc::Args&) { return answer(device_key_commit(*s)); });
  registry.add("device_key_forget", [s](const ipc::Args&) { return answer(device_key_forget(*s)); });
  registry.add("device_key_sign", [s](const ipc::Args& args) -> ipc::Outcome {
    const auto message = QV_TRY(args.text("message"));
    return answer(device_key_sign(*s, message));
  });

  registry.add("local_items_list", [s](const ipc::Args&) { return answer(local_items_list(*s)); });
  registry.add("local_item_save", [s](const ipc::Args& args) -> ipc::Outcome {
    const auto item = QV_TRY(args.value("item"));
    auto input = parse_item_input(item);
    if (!input) return err(args.invalid("item", input.error()));
    return answer(local_item_save(*s, *input));
  });
  registry.add("local_item_reveal", [s](const ipc::Args& args) -> ipc::Outcome {
    const auto id = QV_TRY(args.text("id"));
    const auto field = QV_TRY(args.text("field"));
    return answer(local_item_reveal(*s, id, field));
  });
  registry.add("local_item_open", [s](const ipc::Args& args) -> ipc::Outcome {
    const auto id = QV_TRY(args.text("id"));
    return answer(local_item_open(*s, id));
  });
  registry.add("local_item_delete", [s](const ipc::Args& args) -> ipc::Outcome {
    const auto id = QV_TRY(args.text("id"));
    return answer(local_item_delete(*s, id));
  });

  registry.add("local_file_pick", [](const ipc::Args&) { return answer(local_file_pick()); });
  registry.add("local_file_take", [s](const ipc::Args& args) -> ipc::Outcome {
    const auto token = QV_TRY(args.text("token"));
    const auto max_bytes = QV_TRY(args.u64("maxBytes"));
    return answer(local_file_take(*s, token, max_bytes));
  });

  registry.add("local_file_add", [s](const ipc::Args& args) -> ipc::Outcome {
    const auto item_id = QV_TRY(args.text("itemId"));
    const auto token = QV_TRY(args.text("token"));
    return answer(local_file_add(*s, item_id, token));
  });
  registry.add("local_file_add_bytes", [s](const ipc::Args& args) -> ipc::Outcome {
    const auto item_id = QV_TRY(args.text("itemId"));
    const auto name = QV_TRY(args.text("name"));
    const auto* content = QV_TRY(content_text(args));
    return answer(local_file_add_bytes(*s, item_id, name, *content));
  });
  registry.add("local_file_remove", [s](const ipc::Args& args) -> ipc::Outcome {
    const auto item_id = QV_TRY(args.text("itemId"));
    const auto file_id = QV_TRY(args.text("fileId"));
    return answer(local_file_remove(*s, item_id, file_id));
  });
  registry.add("local_file_export", [s](const ipc::Args& args) -> ipc::Outcome {
    const auto item_id = QV_TRY(args.text("itemId"));
    const auto file_id = QV_TRY(args.text("fileId"));
    const auto max_bytes = QV_TRY(args.u64("maxBytes"));
    return answer(local_file_export(*s, item_id, file_id, max_bytes));
  });
  registry.add("local_file_open", [s](const ipc::Args& args) -> ipc::Outcome {
    const auto item_id = QV_TRY(args.text("itemId"));
    const auto file_id = QV_TRY(args.text("fileId"));
    return answer(local_file_open(*s, item_id, file_id));
  });
  registry.add("local_open_bytes", [s](const ipc::Args& args) -> ipc::Outcome {
    const auto name = QV_TRY(args.text("name"));
    const auto* content = QV_TRY(content_text(args));
    return answer(local_open_bytes(*s, name, *content));
  });
  registry.add("local_files_close", [s](const ipc::Args&) { return answer(local_files_close(*s)); });

  registry.add("local_cache_list", [s](const ipc::Args&) { return answer(local_cache_list(*s)); });
  registry.add("local_cache_put", [s](const ipc::Args& args) -> ipc::Outcome {
    const auto item_id = QV_TRY(args.text("itemId"));
    const auto attachment_id = QV_TRY(args.text("attachmentId"));
    const auto name = QV_TRY(args.text("name"));
    const auto* content = QV_TRY(content_text(args));
    return answer(local_cache_put(*s, item_id, attachment_id, name, *content));
  });
  registry.add("local_cache_open", [s](const ipc::Args& args) -> ipc::Outcome {
    const auto item_id = QV_TRY(args.text("itemId"));
    const auto attachment_id = QV_TRY(args.text("attachmentId"));
    return answer(local_cache_open(*s, item_id, attachment_id));
  });
  registry.add("local_cache_evict", [s](const ipc::Args& args) -> ipc::Outcome {
    const auto item_id = QV_TRY(args.text("itemId"));
    const auto keep = QV_TRY(text_list(args, "keep"));
    return answer(local_cache_evict(*s, item_id, keep));
  });
  registry.add("local_cache_clear", [s](const ipc::Args&) { return answer(local_cache_clear(*s)); });

  registry.add("biometric_status", [](const ipc::Args&) -> ipc::Outcome { return biometric_status(); });
  registry.add("biometric_verify", [](const ipc::Args& args) -> ipc::Outcome {
    const auto reason = QV_TRY(args.text("reason"));
    return biometric_verify(reason);
  });
  registry.add_async("clipboard_copy_secret", [s](const ipc::Args& args, ipc::Reply reply) {
    auto value = args.text("value");
    if (!value) return reply(err(std::move(value.error())));
    const auto clear_after = args.u64("clearAfterSeconds");
    if (!clear_after) return reply(err(clear_after.error()));
    clipboard_copy_secret(*s, std::move(*value), *clear_after, [reply](AppResult<Unit> done) {
      if (!done) return reply(err(ipc::to_invoke_error(done.error())));
      reply(nlohmann::json(nullptr));
    });
  });
}

}  // namespace qv::vault
