#pragma once
// Result<T>: the value, or the system's own error text or code (a Chinese sentence for the user
// or a stable snake_case code). Exceptions never cross a library boundary; this does.
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace tessaryn {

using Error = std::string;

template <typename T>
using Result = tl::expected<T, Error>;

// Status: a Result that carries no value.
using Status = Result<void>;

inline tl::unexpected<Error> fail(Error text) { return tl::unexpected<Error>(std::move(text)); }

inline Status ok() { return {}; }

}  // namespace tessaryn
