#pragma once
// Header fields as (name, value) pairs in the order given or received; the one
// type both the HTTP client and the WebSocket handshake carry.
#include <string>
#include <utility>
#include <vector>

namespace qv {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace qv
