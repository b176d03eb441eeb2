// Results of the bridge's operations: a value or a BridgeError.
#pragma once

#include "ipc/bridge_error.hpp"
#include "common/result.hpp"

namespace qv::bridge {

template <class T>
using BridgeResult = Result<T, BridgeError>;
using BridgeStatus = Status<BridgeError>;

}  // namespace qv::bridge
