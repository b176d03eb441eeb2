// The device-only item commands: list, save, reveal, open, delete. Each
// takes device_store_lock, opens device-only.vidor afresh, changes its copy
// and saves it whole; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/app_error.hpp"
#include "vault/device_store.hpp"
#include "vault/services.hpp"

namespace qv::vault {

inline constexpr std::size_t max_items = 2000;
inline constexpr std::size_t max_title_chars = 200;
inline constexpr std::size_t max_item_json_bytes = 524288;

// The kinds of item kept on this device, in table order.
inline constexpr std::string_view item_kinds[] = {"login",    "server",       "api_secret", "secure_note",
                                                  "identity", "payment_card", "key",        "document"};

// `local_item_save`'s argument `item`, decoded.
struct ItemInput {
  std::optional<std::string> id;
  std::string item_type;
  std::string title;
  std::optional<nlohmann::json> fields;   // an object when given
  std::optional<nlohmann::json> secrets;  // an object when given
};

// Decodes `item`; the error is the detail of the shell's argument error.
Result<ItemInput, std::string> parse_item_input(const nlohmann::json& item);

// Runs of Unicode white space become one space, none at either end.
std::string clean_title(std::string_view title);

// The common start of every store command, under device_store_lock (the
// caller's): the app data folder and the store opened there.
struct OpenedAt {
  std::filesystem::path dir;
  OpenedStore opened;
};
AppResult<OpenedAt> open_store(VaultServices& services, bool create);
// Saves the store where it was opened; "no key to keep this device's items"
// when it was opened without a key (nothing to save).
AppResult<Unit> save_store(VaultServices& services, const OpenedAt& o);

// The first item with this id, byte for byte; "No such item." otherwise.
AppResult<std::size_t> find_item(const std::vector<LocalItem>& items, std::string_view id);
// The list form: no secret values, no blob names, no file keys.
nlohmann::ordered_json item_summary(const LocalItem& item);
// Applies changes to `fields` (or, with `secrets`, to `secrets`): null and
// empty values remove a key, except that an empty text leaves a secret as
// it was; other values replace.
void merge_item_map(nlohmann::json& target, const nlohmann::json& changes, bool secrets);

AppResult<nlohmann::ordered_json> local_items_list(VaultServices& services);
AppResult<nlohmann::ordered_json> local_item_save(VaultServices& services, const ItemInput& input);
AppResult<nlohmann::json> local_item_reveal(VaultServices& services, std::string_view id,
                                            std::string_view field);
AppResult<nlohmann::ordered_json> local_item_open(VaultServices& services, std::string_view id);
AppResult<nlohmann::json> local_item_delete(VaultServices& services, std::string_view id);

}  // namespace qv::vault
