#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs every test.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash scripts/install.sh

BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
JOBS="${JOBS:-$(nproc)}"
# Benchmarks are built so that they keep compiling; ctest does not run them.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPLUGIN_BUILD_TESTS=ON -DPLUGIN_BUILD_BENCHMARKS=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 600

# The reader's fuzz target, built with clang and its sanitizers, replays its
# seed inputs (crashes it once found among them); a replay, not a timed run.
FUZZ_DIR="${FUZZ_DIR:-$ROOT/build-fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DPLUGIN_BUILD_FUZZERS=ON -DPLUGIN_SANITIZE=ON \
  -DPLUGIN_BUILD_TESTS=OFF -DPLUGIN_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$FUZZ_DIR" -j "$JOBS" --target converter_fuzz
UBSAN_OPTIONS=halt_on_error=1 "$FUZZ_DIR/promlib/converter/converter_fuzz" -runs=0 \
  promlib/converter/testdata/fuzz_seed
