// Trimming Unicode white space from both ends of a UTF-8 text: the bridge
// trims every text it reads from the server and the agent this one way.
#pragma once

#include <string_view>

#include "common/text.hpp"

namespace qv::bridge {

using text::trim_white_space;

}  // namespace qv::bridge
