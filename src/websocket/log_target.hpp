#pragma once
#include "core/log.hpp"

namespace qv::ws {
// Every record of the WebSocket client carries this target.
extern constinit qv::log::Target kLog;
}  // namespace qv::ws
