#!/usr/bin/env bash
# The whole test suite: installs what is missing, then
#   1. a ThreadSanitizer build of the unit tests (the threaded code: channel, push thread,
#      TWS client, connector threads), run;
#   2. the libFuzzer targets, each run for a bounded time over its seed corpus;
#   3. an ASan+UBSan build of everything, with every test through CTest: unit, end-to-end
#      (the binary against the simulated broker and a private Secret Service) and the Node.js
#      interoperability checks;
#   4. the Debian package: a hardened Release build of the program alone, lintian, and the
#      installed program, manual page and completions used from a scratch root.
# Two instrumented builds instead of three: the end-to-end tests run the sanitized binary.
set -euo pipefail
cd "$(dirname "$0")/.."
export QUORVANE_JOBS=${QUORVANE_JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

step() { printf '\n=== %s (%ds) ===\n' "$1" "$SECONDS" >&2; }

step "dependencies"
scripts/install-deps.sh

step "TSan build and unit tests"
scripts/build.sh tsan unit_tests tws_tests net_tests quorvane-cli
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest -L unit -E '_NOT_BUILT' --output-on-failure -j "$((2 * QUORVANE_JOBS))" --timeout 300)

step "fuzzing"
fuzz_targets=()
for src in fuzz/*_fuzz.cpp; do fuzz_targets+=("$(basename "${src%.cpp}")"); done
if ((${#fuzz_targets[@]})); then
  scripts/build.sh fuzz "${fuzz_targets[@]}"
  # One libFuzzer process per target, side by side: each is single-threaded.
  fuzz_one() {
    local target=$1 name=${1%_fuzz} corpus
    corpus=$(mktemp -d)
    [[ -d fuzz/corpus/$name ]] && cp -r "fuzz/corpus/$name/." "$corpus/"
    echo "fuzzing $target for ${FUZZ_SECONDS}s" >&2
    if ! build-fuzz/fuzz/"$target" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=1 \
        -close_fd_mask=2 "$corpus" >"$corpus.log" 2>&1; then
      tail -50 "$corpus.log" >&2
      rm -rf "$corpus" "$corpus.log"
      return 1
    fi
    grep -E 'stat::number_of_executed_units' "$corpus.log" | sed "s/^/$target: /" >&2 || true
    rm -rf "$corpus" "$corpus.log"
  }
  fuzz_pids=()
  fuzz_failed=0
  for target in "${fuzz_targets[@]}"; do
    if ((${#fuzz_pids[@]} >= QUORVANE_JOBS)); then
      wait "${fuzz_pids[0]}" || fuzz_failed=1
      fuzz_pids=("${fuzz_pids[@]:1}")
    fi
    fuzz_one "$target" &
    fuzz_pids+=($!)
  done
  for pid in "${fuzz_pids[@]}"; do wait "$pid" || fuzz_failed=1; done
  ((fuzz_failed == 0)) || exit 1
fi

step "ASan+UBSan build and every test"
scripts/build.sh asan
cd build-asan
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Two job slots per core for the working tests, one more for a fault case that waits (tests/CMakeLists.txt).
ctest --output-on-failure -j "$((2 * QUORVANE_JOBS + 1))" --timeout 600
cd ..

step "Debian package"
tests/package/check_package.sh
