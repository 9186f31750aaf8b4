#pragma once
// The JSON value tree under the one short name every test uses.
#include <nlohmann/json.hpp>

namespace tessaryn {

using Json = nlohmann::json;

}  // namespace tessaryn
