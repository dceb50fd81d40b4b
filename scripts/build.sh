#!/usr/bin/env bash
# scripts/build.sh KIND: configures and builds one kind of build in build/KIND.
#   release  CMake's Release type, as users and packagers build it (the default)
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer, the threaded tests only
#   fuzz     the libFuzzer targets, with clang
#   windows  the Windows programs, cross-built with MinGW-w64 (cmake/mingw-w64-x86_64.cmake)
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=Debug -DOMBREL_SANITIZE=address -DOMBREL_BENCH=OFF) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_SANITIZE=thread -DOMBREL_BENCH=OFF) ;;
  fuzz) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_FUZZ=ON -DCMAKE_C_COMPILER=clang
              -DCMAKE_CXX_COMPILER=clang++) ;;
  windows) args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
                 -DOMBREL_BENCH=OFF) ;;
  *) echo "usage: scripts/build.sh release|asan|tsan|fuzz|windows [ninja targets...]" >&2; exit 2 ;;
esac
if [[ ! -f build/$kind/build.ninja ]]; then
  cmake -S . -B "build/$kind" -G Ninja -DOMBREL_WERROR=ON "${args[@]}" >/dev/null
fi
cmake --build "build/$kind" -- "$@"
