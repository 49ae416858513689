#!/usr/bin/env bash
# Runs the TWS message fuzzer for a bounded time over its seed corpus.
# Usage: scripts/fuzz-tws.sh BUILD_DIR SECONDS
# BUILD_DIR is a clang build with -DQUORVANE_BUILD_FUZZ=ON in which tws_message_fuzz is built, e.g.
#   CXX=clang++-16 cmake -S . -B build-fuzz-tws -G Ninja -DQUORVANE_BUILD_FUZZ=ON -DQUORVANE_BUILD_TESTS=OFF
#   ninja -C build-fuzz-tws tws_message_fuzz
# (clang 16 or later: clang 14 cannot compile libstdc++ 12's std::expected of non-trivial types).
# Exits non-zero when the fuzzer finds a crash, a leak or a time-out; the input is kept in a
# temporary directory whose path is printed.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build_dir=$1
seconds=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
fuzzer="$build_dir/fuzz/tws_message_fuzz"
if [ ! -x "$fuzzer" ]; then
  echo "$fuzzer not found: build the target tws_message_fuzz first" >&2
  exit 2
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tws-fuzz.XXXXXX")
mkdir -p "$work/corpus" "$work/artifacts"
# New inputs go to a scratch corpus; the seed corpus in the tree stays as it is.
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
  "$work/corpus" "$source_dir/fuzz/corpus/tws_message" || status=$?
if [ "$status" -ne 0 ]; then
  echo "tws_message_fuzz failed (status $status); crashing input under $work/artifacts" >&2
  exit "$status"
fi
rm -rf "$work"
echo "tws_message_fuzz: no crash in $seconds s"
