#!/bin/bash
# Runs bench_engine_peers over the matrix of rows and engines, each engine and
# row in its own process (so that peak RSS is that engine's), and prints one
# result line per run plus the ratios vallow/peer.
#
#   bench/engine_peers.sh [build-dir] [--full]
#
# Default sizes are reduced for a shared machine (W1 1M keys, W2 50k values,
# Growth 250k/1M/2M, reads 10 s); --full runs W1 5M, W2 200k, Growth
# 1M/5M/20M, reads 20 s. Databases go under $VALLOW_BENCH_DIR (else /tmp)
# and are removed after their rows.
set -euo pipefail
build=${1:-build}
full=${2:-}
bin="$build/bench/bench_engine_peers"
base=$(mktemp -d "${VALLOW_BENCH_DIR:-/tmp}/vallow-peers-XXXXXX")
trap 'rm -rf "$base"' EXIT
if [[ "$full" == "--full" ]]; then
  W1=5000000; W2=200000; GROWTH="1000000 5000000 20000000"; SECS=20
else
  W1=1000000; W2=50000; GROWTH="250000 1000000 2000000"; SECS=10
fi
engines="vallow rocksdb leveldb lmdb"
out="$base/results"
# run LABEL FLAGS...: one process, its line relabelled with the row's name.
run() {
  local label=$1
  shift
  "$bin" "$@" | sed "s/^row=[a-z]*/row=$label/" | tee -a "$out"
}

# W1, R1, S on the same database.
for e in $engines; do
  d="$base/w1-$e"
  run W1 --engine=$e --row=write --dir="$d" --n=$W1
  run R1 --engine=$e --row=read --dir="$d" --n=$W1 --seconds=$SECS
  run S --engine=$e --row=scan --dir="$d" --n=$W1
  rm -rf "$d"
done
# W2, R2: 16 KiB values in batches of 100; RocksDB also with blob files.
for e in $engines rocksdb-blob; do
  d="$base/w2-$e"
  run W2 --engine=$e --row=write --dir="$d" --n=$W2 --value=16384 --batch=100
  run R2 --engine=$e --row=read --dir="$d" --n=$W2 --value=16384 --seconds=$SECS
  rm -rf "$d"
done
# Growth: W1 at several sizes.
for n in $GROWTH; do
  for e in $engines; do
    d="$base/g-$e"
    run G$n --engine=$e --row=write --dir="$d" --n=$n
    rm -rf "$d"
  done
done
# Disk sequential write bandwidth beside W2 (1 GiB, direct I/O).
dd if=/dev/zero of="$base/dd" bs=16M count=64 oflag=direct 2>&1 | tail -1
rm -f "$base/dd"

# Ratios: vallow's rate over each peer's, per row.
echo "ratios (vallow rate / peer rate; wamp and maxrss_mb: vallow / peer)"
awk '{
  for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
  key = f["row"]; rate[key, f["engine"]] = f["rate"]; wamp[key, f["engine"]] = f["wamp"]
  rss[key, f["engine"]] = f["maxrss_mb"]; rows[key] = 1; eng[f["engine"]] = 1
} END {
  for (r in rows) for (e in eng) if (e != "vallow" && ((r, e) in rate) && rate[r, e] > 0)
    printf "%-10s vs %-13s rate x%.2f  wamp %s/%s  rss x%.2f\n", r, e, rate[r, "vallow"] / rate[r, e],
           wamp[r, "vallow"], wamp[r, e], rss[r, "vallow"] / rss[r, e]
}' "$out" | sort
