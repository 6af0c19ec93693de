#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need (socat and curl:
# the black-box test that runs the README's examples).
# Idempotent: packages already present are not touched, so a second run does nothing.
# With --fuzz it also installs what the libFuzzer targets need (clang 16, its runtimes, and
# llvm-16 for llvm-symbolizer-16, the one name the sanitizer runtime looks for, without which a
# crash's stack shows bare addresses); with --bench, the in-memory event log the load bench
# measures the service against (redis-server; the bench starts an instance of its own on a Unix
# socket in a temporary directory).
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libboost1.81-dev libboost-json1.81-dev
  librust-blake3-dev
  liblmdb-dev
  libssl-dev
  libcli11-dev
  libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  socat curl
)
case "${1:-}" in
  --fuzz) packages+=(clang-16 libclang-rt-16-dev llvm-16) ;;
  --bench) packages+=(redis-server) ;;
esac

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
