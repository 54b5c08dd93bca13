#!/usr/bin/env bash
# Builds (installing what is missing), writes a small database with the
# example program and runs the tool's health report on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build >/dev/null
vallow=build/vallow
demo=$(mktemp -d /tmp/vallow-demo.XXXXXX)
trap 'rm -rf "$demo"' EXIT
echo "+ build/examples/hello $demo   (open, write in a transaction, read back, close)"
build/examples/hello "$demo"
echo
echo "+ vallow info --dir $demo --show-tables --show-keys"
$vallow info --dir "$demo" --show-tables --show-keys
echo
echo "+ vallow info   (no --dir: refused)"
if $vallow info 2>&1; then echo "unexpected success"; exit 1; fi
