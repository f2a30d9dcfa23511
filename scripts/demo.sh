#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demo: a local Prometheus with
# data, the plugin started as the host starts it, a health check, a range
# query and a label-values call printed as tables. Stops everything it started.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash scripts/install.sh
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUGIN_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target vistrel-nimbral-datasource vistrel_host_tool vistrel_demo
# The demo's Prometheus keeps its files in a folder of its own under TMPDIR,
# removed here however the demo ends (Ctrl-C included).
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM HUP
TMPDIR="$tmp" "$BUILD_DIR/tools/demo/vistrel_demo" "$BUILD_DIR/pkg/vistrel-nimbral-datasource" \
  "$BUILD_DIR/demo-plugin.log"
