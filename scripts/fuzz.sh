#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) into build-fuzz/ and
# runs each for the given number of seconds (default 60), coverage-guided,
# e.g. scripts/fuzz.sh 3600 (make fuzz). The tests do not use it: every build
# runs the same targets for a few seconds through a driver of their own
# (tests/fuzz/standalone_main.cpp), without a second build.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz

if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DTLUSBD_FUZZ=ON -DSANITIZE=address >/dev/null
fi
cmake --build "$build" --target frame_fuzz request_fuzz relay_fuzz

for target in frame request relay; do
    mkdir -p "$build/corpus/$target" "tests/fuzz/seeds/$target"
    "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -detect_leaks=0 \
        "$build/corpus/$target" "tests/fuzz/seeds/$target"
done
