#!/usr/bin/env bash
# Configures and builds into ${BUILD_DIR:-build} (Release unless BUILD_TYPE says otherwise;
# SANITIZE=1 builds with AddressSanitizer and UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
flags=()
if [ "${SANITIZE:-0}" = 1 ]; then
  # AddressSanitizer and UBSan. No vptr check: gperftools' MallocExtension brings no type info.
  # The instrumentation also sets off false may-be-uninitialized warnings.
  flags+=("-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer -Wno-maybe-uninitialized"
          "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" "${flags[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" "$@"
