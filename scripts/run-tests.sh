#!/bin/sh
# Runs every test of one build folder.
set -eu
build_dir=$1
jobs=${2:-2}

if grep -q '^SANITIZE:STRING=thread' "$build_dir/CMakeCache.txt" 2>/dev/null; then
    # TSan needs the classic address-space layout on kernels with high mmap randomisation.
    export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$(cd "$(dirname "$0")/.." && pwd)/tests/tsan.supp print_suppressions=0 ${TSAN_OPTIONS:-}"
    exec setarch "$(uname -m)" -R ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
fi
export ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")/.." && pwd)/tests/lsan.supp print_suppressions=0 ${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
exec ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
