#!/bin/sh
# Fuzzes the wire layer for longer than the corpus replay under ctest does.
#
#   scripts/fuzz.sh [seconds]      seconds per target, default 60
#
# Needs clang with libFuzzer. Configures and builds in build/fuzz (or in
# $FUZZ_BUILD_DIR) with -DMORVANTA_FUZZ=ON, then runs each target for the
# given time, starting from the checked-in corpus in
# server/transport/fuzz/corpus/<target>. New inputs go to
# <build>/corpus/<target>; a crash is written to <build>/crashes/ and stops
# the script. To replay one: <build>/server/transport/fuzz/fuzz_<target> FILE
set -eu

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVANTA_FUZZ=ON -DMORVANTA_TESTS=OFF -DMORVANTA_BENCHMARKS=OFF
ninja -C "$build" -j2 fuzz_receive_path fuzz_protocol_message

mkdir -p "$build/crashes"
for target in receive_path protocol_message; do
  mkdir -p "$build/corpus/$target"
  echo "== fuzz_$target for $seconds s"
  "$build/server/transport/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$target-" "$build/corpus/$target" "$root/server/transport/fuzz/corpus/$target"
done
