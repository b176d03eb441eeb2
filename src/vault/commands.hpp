// The vault's IPC commands: the device key (create, commit, forget, sign),
// the device-only items (list, save, reveal, open, delete) and the dropped
// file tokens (pick, take).
#pragma once

#include "ipc/ipc.hpp"
#include "vault/services.hpp"

namespace qv::vault {

// `services` must outlive the registry.
void register_vault_commands(ipc::Registry& registry, VaultServices& services);

}  // namespace qv::vault
