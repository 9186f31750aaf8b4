// The program's global operator new and delete. Every block freed through operator delete is
// zeroed over its whole usable size before the allocator gets it back, so the strings, vectors and
// JSON trees that held a vault's document, a bridge message or a migrated legacy tree leave
// nothing behind once they are released (a freed glibc block keeps its bytes until reused, and
// tcache and the bins hand it out again only much later).
//
// This file is linked into every program of the build as an object of its own (see
// tessaryn_wipe_freed_blocks in cmake/TessarynLibrary.cmake): a replacement operator in a static
// library would be taken only when something else pulled its member in.
//
// Under AddressSanitizer and ThreadSanitizer the runtime supplies operator new and delete (it keeps
// its own allocator and checks that a block is freed by the form that made it): there the block is
// zeroed over the size the runtime reports and then handed to the runtime's own form of delete, so
// its checks and its quarantine stay, and a block in quarantine holds zeros.
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSARYN_HEAP_FORWARD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESSARYN_HEAP_FORWARD 1
#endif
#endif

#if defined(TESSARYN_HEAP_FORWARD)
#include <dlfcn.h>
#endif

// A test program that watches what blocks held when they were freed (tests/support/freed_blocks.hpp)
// defines this; in every other program it stays undefined and is never called.
extern "C" void tessaryn_freed_block_observer(void* block) noexcept __attribute__((weak));

namespace {

// explicit_bzero: a plain memset the compiler may not drop because the block is about to be freed.
inline void wipe_block(void* block) noexcept {
  if (tessaryn_freed_block_observer != nullptr) tessaryn_freed_block_observer(block);
  explicit_bzero(block, malloc_usable_size(block));
}

}  // namespace

// The check that this file is in a program: tests call it through a weak reference.
extern "C" int tessaryn_wiping_delete_linked() noexcept { return 1; }

#if defined(TESSARYN_HEAP_FORWARD)

namespace {

// The sanitizer runtime's own definition of a form, found after this program's in the search order.
template <typename Fn>
Fn next_form(std::atomic<Fn>& slot, const char* name) noexcept {
  Fn fn = slot.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (fn == nullptr) std::abort();  // no runtime to hand the block to: nothing safe to do
    slot.store(fn, std::memory_order_release);
  }
  return fn;
}

}  // namespace

#define TESSARYN_FORWARD(signature_params, call_args, mangled)                                   \
  {                                                                                              \
    if (ptr == nullptr) return;                                                                  \
    wipe_block(ptr);                                                                             \
    using Fn = void (*) signature_params;                                                        \
    static std::atomic<Fn> slot{nullptr};                                                        \
    next_form(slot, mangled) call_args;                                                          \
  }

void operator delete(void* ptr) noexcept TESSARYN_FORWARD((void*), (ptr), "_ZdlPv")
void operator delete[](void* ptr) noexcept TESSARYN_FORWARD((void*), (ptr), "_ZdaPv")
void operator delete(void* ptr, std::size_t size) noexcept
    TESSARYN_FORWARD((void*, std::size_t), (ptr, size), "_ZdlPvm")
void operator delete[](void* ptr, std::size_t size) noexcept
    TESSARYN_FORWARD((void*, std::size_t), (ptr, size), "_ZdaPvm")
void operator delete(void* ptr, std::align_val_t align) noexcept
    TESSARYN_FORWARD((void*, std::align_val_t), (ptr, align), "_ZdlPvSt11align_val_t")
void operator delete[](void* ptr, std::align_val_t align) noexcept
    TESSARYN_FORWARD((void*, std::align_val_t), (ptr, align), "_ZdaPvSt11align_val_t")
void operator delete(void* ptr, std::size_t size, std::align_val_t align) noexcept
    TESSARYN_FORWARD((void*, std::size_t, std::align_val_t), (ptr, size, align), "_ZdlPvmSt11align_val_t")
void operator delete[](void* ptr, std::size_t size, std::align_val_t align) noexcept
    TESSARYN_FORWARD((void*, std::size_t, std::align_val_t), (ptr, size, align), "_ZdaPvmSt11align_val_t")
void operator delete(void* ptr, const std::nothrow_t& tag) noexcept
    TESSARYN_FORWARD((void*, const std::nothrow_t&), (ptr, tag), "_ZdlPvRKSt9nothrow_t")
void operator delete[](void* ptr, const std::nothrow_t& tag) noexcept
    TESSARYN_FORWARD((void*, const std::nothrow_t&), (ptr, tag), "_ZdaPvRKSt9nothrow_t")
void operator delete(void* ptr, std::align_val_t align, const std::nothrow_t& tag) noexcept
    TESSARYN_FORWARD((void*, std::align_val_t, const std::nothrow_t&), (ptr, align, tag),
                     "_ZdlPvSt11align_val_tRKSt9nothrow_t")
void operator delete[](void* ptr, std::align_val_t align, const std::nothrow_t& tag) noexcept
    TESSARYN_FORWARD((void*, std::align_val_t, const std::nothrow_t&), (ptr, align, tag),
                     "_ZdaPvSt11align_val_tRKSt9nothrow_t")

#undef TESSARYN_FORWARD

#else  // the plain builds: one pair over malloc and free

namespace {

void* allocate(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = std::malloc(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  const auto alignment = static_cast<std::size_t>(align);
  if (size == 0) size = 1;
  // aligned_alloc wants a multiple of the alignment.
  size = (size + alignment - 1) & ~(alignment - 1);
  for (;;) {
    if (void* block = std::aligned_alloc(alignment, size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

inline void release(void* ptr) noexcept {
  if (ptr == nullptr) return;
  wipe_block(ptr);
  std::free(ptr);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* ptr) noexcept { release(ptr); }
void operator delete[](void* ptr) noexcept { release(ptr); }
void operator delete(void* ptr, std::size_t) noexcept { release(ptr); }
void operator delete[](void* ptr, std::size_t) noexcept { release(ptr); }
void operator delete(void* ptr, std::align_val_t) noexcept { release(ptr); }
void operator delete[](void* ptr, std::align_val_t) noexcept { release(ptr); }
void operator delete(void* ptr, std::size_t, std::align_val_t) noexcept { release(ptr); }
void operator delete[](void* ptr, std::size_t, std::align_val_t) noexcept { release(ptr); }
void operator delete(void* ptr, const std::nothrow_t&) noexcept { release(ptr); }
void operator delete[](void* ptr, const std::nothrow_t&) noexcept { release(ptr); }
void operator delete(void* ptr, std::align_val_t, const std::nothrow_t&) noexcept { release(ptr); }
void operator delete[](void* ptr, std::align_val_t, const std::nothrow_t&) noexcept { release(ptr); }

#endif
