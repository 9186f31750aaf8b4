#pragma once
namespace tessaryn {
// Process hygiene applied first thing at start: files are created owner-only (umask 077) and the
// process cannot be ptrace-attached or core-dumped by others (PR_SET_DUMPABLE 0), so an unlocked
// vault key does not end up in a core file.
void harden_process() noexcept;

// SIGTERM, SIGINT and SIGHUP blocked in the calling thread (and so in every thread it starts
// afterwards), to be taken by one thread with wait_for_quit_signal.
void block_quit_signals() noexcept;
// Blocks until one of the quit signals arrives; it must have been blocked first.
void wait_for_quit_signal() noexcept;
}  // namespace tessaryn
