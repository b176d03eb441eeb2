// The start-up sweep: empties open-files, then deletes the sealed files
// that no store entry names (left by a crash or a failed save between the
// two writes), and the temporary files of sealed writes that a crash cut
// short. It deletes nothing at all when the store cannot be opened or no
// data key exists, and never stops the start.
#pragma once

#include "vault/services.hpp"

namespace qv::vault {

void sweep_device_files(VaultServices& services);

}  // namespace qv::vault
