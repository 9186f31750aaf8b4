#pragma once
namespace tessaryn {
// Process hygiene applied first thing at start: files are created owner-only (umask 077) and the
// process cannot be ptrace-attached or core-dumped by others (PR_SET_DUMPABLE 0), so an unlocked
// vault key does not end up in a core file.
void harden_process() noexcept;

// The allocator set for vault-sized data, at start, before the first large allocation. Buffers up
// to 32 MiB (a vault's text, its ciphertext, the file read back, a large view) come from the heap
// and are reused after release instead of being mapped fresh and faulted in page by page on every
// save and unlock; freed heap memory is kept rather than handed back. And small blocks are
// merged with their free neighbours as they are freed, not kept aside for reuse: a merged or
// parsed vault frees hundreds of thousands of them at once, and sweeping those up at the next
// large request took a fifth of a 10k-record merge of value trees. Every block freed through
// operator delete is zeroed first (src/common/heap), and so, from here on, is every block OpenSSL
// frees, which is why this is the first call at start.
void tune_allocator() noexcept;

// SIGTERM, SIGINT and SIGHUP blocked in the calling thread (and so in every thread it starts
// afterwards), to be taken by one thread with wait_for_quit_signal.
void block_quit_signals() noexcept;
// Blocks until one of the quit signals arrives; it must have been blocked first.
void wait_for_quit_signal() noexcept;
}  // namespace tessaryn
