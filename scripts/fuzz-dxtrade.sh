#!/usr/bin/env bash
# Runs the DXtrade frame fuzzer for a bounded time on a copy of the seed corpus.
# Usage: scripts/fuzz-dxtrade.sh BUILD_DIR SECONDS
# BUILD_DIR is a fuzz build (CXX=clang++, -DQUORVANE_BUILD_FUZZ=ON). Exits non-zero when the
# fuzzer finds a crash, a leak or a throw; the reproducer is left in BUILD_DIR/fuzz-artifacts/.
# Configure the build with clang 16 (clang 14 cannot compile libstdc++ 12's std::variant and
# std::expected of non-trivial types once std::expected is enabled):
#   CXX=clang++-16 cmake -S . -B build-fuzz-dx -G Ninja -DQUORVANE_BUILD_FUZZ=ON -DQUORVANE_BUILD_TESTS=OFF
# The target's own output is closed (-close_fd_mask=2): the readers' rejection lines would flood
# it; the fuzzer's and the sanitizers' reports still appear.
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 BUILD_DIR SECONDS" >&2
    exit 2
fi
build_dir=$1
seconds=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
target=dxtrade_frame_fuzz

ninja -C "$build_dir" -j2 "$target"
binary=$(find "$build_dir" -type f -name "$target" -perm -u+x | head -n 1)
if [[ -z $binary ]]; then
    echo "$target not found under $build_dir" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$source_dir/fuzz/corpus/dxtrade_frame/"* "$work/"
mkdir -p "$build_dir/fuzz-artifacts"

"$binary" "$work" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
    -artifact_prefix="$build_dir/fuzz-artifacts/" -print_final_stats=1
