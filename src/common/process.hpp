#pragma once
namespace tessaryn {
// Process hygiene applied first thing at start: files are created owner-only (umask 077) and the
// process cannot be ptrace-attached or core-dumped by others (PR_SET_DUMPABLE 0), so an unlocked
// vault key does not end up in a core file.
void harden_process() noexcept;
}  // namespace tessaryn
