#!/usr/bin/env bash
# Builds the tests with clang's ThreadSanitizer and runs them all, the plugin
# binary the end-to-end tests start included. Not part of scripts/test.sh:
# the build and the slower run take about 20 minutes on two cores.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
TSAN_DIR="${TSAN_DIR:-$ROOT/build-tsan}"
JOBS="${JOBS:-$(nproc)}"
CC=clang CXX=clang++ cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPLUGIN_BUILD_TESTS=ON -DPLUGIN_BUILD_BENCHMARKS=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$TSAN_DIR" -j "$JOBS"
# Reports go to files, so that those of the plugin processes the end-to-end
# tests start (whose output the tests do not show) count too.
REPORTS="$TSAN_DIR/tsan-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
status=0
# One test at a time: the sanitizer slows every thread down several times.
# TSAN_TESTS (a ctest regular expression) runs a subset, e.g. the token
# cache, proxy relay, tracing and executor units:
#   TSAN_TESTS='Token|Proxy|Socks|Tracing|Sampler|Executor' scripts/tsan.sh
TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan.supp log_path=$REPORTS/report ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$TSAN_DIR" --output-on-failure -j 1 --timeout 600 ${TSAN_TESTS:+-R "$TSAN_TESTS"} || status=$?
if compgen -G "$REPORTS/report.*" >/dev/null; then
  cat "$REPORTS"/report.*
  echo "ThreadSanitizer reports above (also in $REPORTS)" >&2
  exit 1
fi
exit "$status"
