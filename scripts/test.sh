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

# The fuzz targets, built with clang and its sanitizers (and only they),
# replay their seed inputs, findings of past runs among them: a replay, not a
# timed run. Each target: its build path, then its seed folder.
FUZZ_DIR="${FUZZ_DIR:-$ROOT/build-fuzz}"
FUZZ_TARGETS=(
  promlib/converter/converter_fuzz promlib/converter/testdata/fuzz_seed
  promlib/models/promlib_models_query_fuzz promlib/models/testdata/fuzz_seed
  promlib/promql/promql_parser_fuzz promlib/promql/testdata/fuzz_seed
  promlib/resource/promlib_resource_input_fuzz promlib/resource/testdata/fuzz_seed
  promlib/utils/promlib_utils_json_fuzz promlib/utils/testdata/fuzz_seed
  sdk/data/sdk_data_frame_json_fuzz sdk/data/testdata/fuzz_seed
  azure/azcredentials/azure_azcredentials_fuzz azure/azcredentials/testdata/fuzz_seed
  azure/azidentity/azure_azidentity_answers_fuzz azure/azidentity/testdata/fuzz_seed
  azure/azsettings/azure_azsettings_clouds_fuzz azure/azsettings/testdata/fuzz_seed
  azure/aztokenprovider/aztokenprovider_token_answer_fuzz azure/aztokenprovider/testdata/token_answer_corpus
  azure/aztokenprovider/aztokenprovider_assertion_answer_fuzz azure/aztokenprovider/testdata/assertion_answer_corpus
  sdk/backend/proxy/sdk_proxy_socks_reply_fuzz sdk/backend/proxy/testdata/fuzz_seed
  sdk/backend/tracing/sdk_tracing_sampling_strategy_fuzz sdk/backend/tracing/testdata/fuzz_seed
)
CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DPLUGIN_BUILD_FUZZERS=ON -DPLUGIN_SANITIZE=ON \
  -DPLUGIN_BUILD_TESTS=OFF -DPLUGIN_BUILD_BENCHMARKS=OFF >/dev/null
names=()
for ((i = 0; i < ${#FUZZ_TARGETS[@]}; i += 2)); do names+=("$(basename "${FUZZ_TARGETS[i]}")"); done
cmake --build "$FUZZ_DIR" -j "$JOBS" --target "${names[@]}"
for ((i = 0; i < ${#FUZZ_TARGETS[@]}; i += 2)); do
  UBSAN_OPTIONS=halt_on_error=1 "$FUZZ_DIR/${FUZZ_TARGETS[i]}" -runs=0 "${FUZZ_TARGETS[i + 1]}"
done
