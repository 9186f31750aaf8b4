#include "common/process.hpp"

#include <sys/prctl.h>
#include <sys/stat.h>

namespace tessaryn {
void harden_process() noexcept {
  umask(077);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
}  // namespace tessaryn
