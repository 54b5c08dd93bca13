#!/usr/bin/env bash
# Builds (installing what is missing) and runs the tool on a scratch database.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build >/dev/null
vallow=build/vallow
demo=$(mktemp -d /tmp/vallow-demo.XXXXXX)
trap 'rm -rf "$demo"' EXIT
echo "+ vallow --help"
$vallow --help
echo
echo "+ vallow info   (no --dir: refused)"
if $vallow info; then echo "unexpected success"; exit 1; fi
echo
echo "+ vallow info --dir $demo"
$vallow info --dir "$demo" || true
