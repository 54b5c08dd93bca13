#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then
# configures and builds into the given build directory.
#   scripts/setup.sh [build-dir] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libjemalloc-dev libprotobuf-dev protobuf-compiler
  libflatbuffers-dev flatbuffers-compiler
  libzstd-dev libsnappy-dev libxxhash-dev libisal-dev libssl-dev
  libcli11-dev libfmt-dev libcpp-httplib-dev nlohmann-json3-dev
  python3-prometheus-client chromium
)
# Optional: benchmark peers (with the LMDB tools that bench/backup_restore.sh
# runs) and the fuzzing toolchain.
OPTIONAL=(librocksdb-dev libleveldb-dev liblmdb-dev lmdb-utils clang libclang-rt-14-dev)

missing=()
for p in "${PACKAGES[@]}" "${OPTIONAL[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${1:-build}
shift || true
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja "$@"
elif [ $# -gt 0 ]; then
  cmake -S . -B "$build" "$@"
fi
cmake --build "$build"
