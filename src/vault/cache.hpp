// Copies of vault attachments kept on this computer: each sealed as a
// device file under the cache purpose, listed in the store's `cache` in
// stored order, one entry per (item id, attachment id).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/app_error.hpp"
#include "vault/file_content.hpp"
#include "vault/device_store.hpp"
#include "vault/services.hpp"

namespace qv::vault {

// CacheView: {item_id, attachment_id, name, size, cached_at}; no blob, no key.
nlohmann::ordered_json cache_view(const CachedFile& entry);

AppResult<nlohmann::ordered_json> local_cache_list(VaultServices& services);
// put_cache_entry.
AppResult<nlohmann::ordered_json> local_cache_put(VaultServices& services, std::string_view item_id,
                                          std::string_view attachment_id, std::string_view name,
                                          FileArgument content);
AppResult<nlohmann::ordered_json> local_cache_open(VaultServices& services, std::string_view item_id,
                                           std::string_view attachment_id);
AppResult<nlohmann::ordered_json> local_cache_evict(VaultServices& services, std::string_view item_id,
                                            const std::vector<std::string>& keep);
AppResult<nlohmann::ordered_json> local_cache_clear(VaultServices& services);

}  // namespace qv::vault
