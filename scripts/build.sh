#!/usr/bin/env bash
# scripts/build.sh KIND: configures and builds one kind of build in build/KIND.
#   release  optimised with debug info (the default)
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer, the threaded tests only
#   fuzz     the libFuzzer targets, with clang
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=Debug -DOMBREL_SANITIZE=address -DOMBREL_BENCH=OFF) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_SANITIZE=thread -DOMBREL_BENCH=OFF) ;;
  fuzz) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_FUZZ=ON -DCMAKE_C_COMPILER=clang
              -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "usage: scripts/build.sh release|asan|tsan|fuzz [ninja targets...]" >&2; exit 2 ;;
esac
if [[ ! -f build/$kind/build.ninja ]]; then
  cmake -S . -B "build/$kind" -G Ninja "${args[@]}" >/dev/null
fi
cmake --build "build/$kind" -- "$@"
