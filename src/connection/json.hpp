// The JSON value every line of the protocol is read into and written from.
#pragma once

#include <nlohmann/json.hpp>

namespace lobbit {

using Json = nlohmann::json;

}  // namespace lobbit
