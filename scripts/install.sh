#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Meant for a fresh Debian 12 machine, run as root; safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

SUDO=""
# sudo resets the environment: the front end is passed on explicitly.
if [ "$(id -u)" != 0 ]; then SUDO="sudo env DEBIAN_FRONTEND=noninteractive"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  clang clang-14 libclang-rt-14-dev clang-format
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libssl-dev openssl
  libsimdjson-dev libfast-float-dev
  prometheus-cpp-dev libre2-dev zlib1g-dev libbrotli-dev
  libflatbuffers-dev flatbuffers-compiler
  libcpp-httplib-dev libgoogle-perftools-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus
  golang-go golang-github-hashicorp-go-plugin-dev golang-google-grpc-dev
  golang-github-prometheus-client-golang-dev
  dante-server stunnel4 libnss-wrapper
  libjemalloc-dev libmimalloc-dev libgoogle-perftools-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The Debian prometheus package starts a system service on :9090; the tests
# start their own servers on free ports and never need it. Only right after
# installing it, so that a run with nothing to install asks for nothing.
if [[ " ${missing[*]} " == *" prometheus "* ]] && command -v systemctl >/dev/null 2>&1; then
  $SUDO systemctl disable --now prometheus >/dev/null 2>&1 || true
fi
# Likewise danted: the proxy tests start their own on free ports.
if [[ " ${missing[*]} " == *" dante-server "* ]] && command -v systemctl >/dev/null 2>&1; then
  $SUDO systemctl disable --now danted >/dev/null 2>&1 || true
fi

# npm packages of the tests and the demo, each folder pinned by its lock file:
# the Arrow reader (tests/arrowjs), the HTTP archive validator
# (tests/harvalidator), the OTLP trace receiver with the OpenTelemetry
# project's own decoder (tests/otlp) and the identity peers (tests/idp).
# A folder is installed again only when its lock file changed.
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
for lock in "$ROOT"/tests/*/package-lock.json; do
  dir="$(dirname "$lock")"
  if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$lock" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
