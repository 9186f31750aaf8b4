# BLAKE3 from the official C sources that Debian ships inside librust-blake3-dev: the portable
# implementation plus the x86-64 SIMD back ends behind the runtime dispatcher.
file(GLOB BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_DIRS)
list(POP_BACK BLAKE3_DIRS BLAKE3_C_DIR)
if(NOT BLAKE3_C_DIR OR NOT EXISTS ${BLAKE3_C_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
enable_language(ASM)
add_library(tessaryn_blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(tessaryn_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
