#!/usr/bin/env bash
# Configures and builds one flavour: plain (default, in build/), asan (build-asan/), tsan (build-tsan/),
# fuzz (build-fuzz/, clang + libFuzzer). Extra arguments are passed to ninja (targets).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-plain}
shift || true
jobs=${QUORVANE_JOBS:-$(nproc)}
case $flavour in
  # Light debug information keeps the builds quick on small machines; stacks still name lines.
  plain) dir=build; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1") ;;
  # The benchmarks are built here too, so that the test run notices when they no longer compile.
  asan) dir=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DQUORVANE_SANITIZE=address
                              -DQUORVANE_BUILD_BENCH=ON) ;;
  tsan) dir=build-tsan; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
                              -DQUORVANE_SANITIZE=thread) ;;
  fuzz) dir=build-fuzz; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_BUILD_FUZZ=ON -DQUORVANE_BUILD_TESTS=OFF
                              -DCMAKE_CXX_COMPILER=clang++-16) ;;
  *) echo "usage: $0 [plain|asan|tsan|fuzz] [ninja targets...]" >&2; exit 2 ;;
esac
# Configured every time (quick when nothing changed), so that a tree made earlier gets the
# flavour's current options.
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
ninja -C "$dir" -j "$jobs" "$@"
