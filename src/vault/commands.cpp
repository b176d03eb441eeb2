#include "vault/commands.hpp"

#include "vault/device_key.hpp"
#include "vault/local_items.hpp"
#include "vault/picked.hpp"

namespace qv::vault {

namespace {

ipc::Outcome answer(AppResult<nlohmann::json> result) {
  if (!result) return err(ipc::to_invoke_error(result.error()));
  return std::move(*result);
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
}

}  // namespace qv::vault
