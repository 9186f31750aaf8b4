#pragma once
// Operating-system errors as the rest of the program reports them: the system's message and its
// number, "No such file or directory (os error 2)".
#include <string>

namespace tessaryn::platform {

std::string os_error_text(int error_number);

}  // namespace tessaryn::platform
