# BLAKE3 is built from the official C sources that Debian installs with librust-blake3-dev;
# nothing of it lives in this repository.
set(DRAVOLUMEN_BLAKE3_DIR "/usr/share/cargo/registry/blake3-1.3.1/c" CACHE PATH
    "Directory holding the official BLAKE3 C sources")
if(NOT EXISTS "${DRAVOLUMEN_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found in ${DRAVOLUMEN_BLAKE3_DIR}; run scripts/install-deps.sh")
endif()

add_library(dravolumen_blake3 STATIC
  ${DRAVOLUMEN_BLAKE3_DIR}/blake3.c
  ${DRAVOLUMEN_BLAKE3_DIR}/blake3_dispatch.c
  ${DRAVOLUMEN_BLAKE3_DIR}/blake3_portable.c
  ${DRAVOLUMEN_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${DRAVOLUMEN_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${DRAVOLUMEN_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${DRAVOLUMEN_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
set_target_properties(dravolumen_blake3 PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
# The upstream sources are not ours to warn about; sanitizers stay off for the assembly kernels.
target_compile_options(dravolumen_blake3 PRIVATE -w)
target_include_directories(dravolumen_blake3 SYSTEM PUBLIC ${DRAVOLUMEN_BLAKE3_DIR})
