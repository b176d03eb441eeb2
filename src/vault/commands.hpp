// The vault's IPC commands: the device key (create, commit, forget, sign),
// the device-only items (list, save, reveal, open, delete) and the dropped
// file tokens (pick, take).
#pragma once

#include "ipc/ipc.hpp"
#include "vault/services.hpp"

namespace qv::vault {

// The device key and local vault commands; `services` must outlive the
// registry.
ipc::Handlers handlers(VaultServices& services);

}  // namespace qv::vault
