#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the plain, ASan+UBSan, TSan and fuzz
# flavours, runs the unit tests under both sanitizers, the fuzzers for a bounded time, and finally
# every test (unit, end-to-end, interoperability) of the plain build through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
export QUORVANE_JOBS=${QUORVANE_JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-45}

step() { printf '\n=== %s (%ds) ===\n' "$1" "$SECONDS" >&2; }

step "dependencies"
scripts/install-deps.sh

step "plain build"
scripts/build.sh plain

step "ASan+UBSan build and unit tests"
scripts/build.sh asan unit_tests tws_tests secret_service_tests net_tests
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest -L unit --output-on-failure -j "$QUORVANE_JOBS" --timeout 300)

step "TSan build and unit tests"
scripts/build.sh tsan unit_tests tws_tests net_tests
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest -L unit -E 'secret_service' --output-on-failure -j "$QUORVANE_JOBS" --timeout 300)

step "fuzzing"
fuzz_targets=()
for src in fuzz/*_fuzz.cpp; do fuzz_targets+=("$(basename "${src%.cpp}")"); done
if ((${#fuzz_targets[@]})); then
  scripts/build.sh fuzz "${fuzz_targets[@]}"
  for target in "${fuzz_targets[@]}"; do
    name=${target%_fuzz}
    corpus=$(mktemp -d)
    [[ -d fuzz/corpus/$name ]] && cp -r "fuzz/corpus/$name/." "$corpus/"
    echo "fuzzing $target for ${FUZZ_SECONDS}s" >&2
    build-fuzz/fuzz/"$target" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" >/dev/null 2>"$corpus.log" || { tail -50 "$corpus.log" >&2; exit 1; }
    rm -rf "$corpus" "$corpus.log"
  done
fi

step "all tests of the plain build"
cd build
ctest --output-on-failure -j "$QUORVANE_JOBS" --timeout 600
