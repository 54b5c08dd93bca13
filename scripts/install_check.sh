#!/usr/bin/env bash
# Installs a built tree into a scratch prefix and builds programs against the
# installed package only, once through CMake's config package and once
# through pkg-config; each program is then run.
#   scripts/install_check.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/vallow"

echo "install: CMake consumer"
cmake -S examples/consumer -B "$scratch/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
"$scratch/cmake/hello" "$scratch/db-cmake" | grep -q "greeting = hello, world"
"$scratch/cmake/c_hello" "$scratch/db-cmake-c" | grep -q "greeting = hello, world"

echo "install: pkg-config consumer"
pcdir=$(dirname "$(find "$prefix" -name vallow.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs vallow)
# shellcheck disable=SC2086
${CXX:-g++} -std=c++20 -O1 examples/hello.cc -o "$scratch/hello-pc" $flags
"$scratch/hello-pc" "$scratch/db-pc" | grep -q "greeting = hello, world"
# shellcheck disable=SC2086
${CC:-gcc} -std=c99 -O1 examples/c_hello.c -o "$scratch/c-hello-pc" $flags
"$scratch/c-hello-pc" "$scratch/db-pc-c" | grep -q "greeting = hello, world"
echo "install: ok"
