#!/bin/bash
# Backup and restore speed of `vallow backup` / `vallow restore` beside the
# disk's sequential write bandwidth and beside LMDB's mdb_dump / mdb_load on
# the same data, all in one run on the same disk. Run by hand, not in CI.
#
#   bench/backup_restore.sh [build-dir] [size-MiB] [repetitions]
#
# size-MiB (default 2048) is the amount of user data: keys of 19 bytes with
# 1 KiB values. Work goes under $VALLOW_BENCH_DIR (else /tmp) and is removed
# at the end. Every step that writes ends with its data synced (the backup
# command syncs its file; the restore closes its database, which flushes;
# dd, mdb_dump and mdb_load are followed by a sync of their output), and the
# page cache of the inputs is left warm for both engines alike.
#
# MB/s are of user data (keys + values), 10^6 bytes per MB, so that both
# engines are measured against the same amount of work; the backup file and
# dump sizes are printed too.
set -euo pipefail
build=${1:-build}
size_mib=${2:-2048}
reps=${3:-3}
tool="$build/vallow"
fill="$build/bench/bench_backup_fill_lmdb"
for b in "$tool" "$fill"; do
  [ -x "$b" ] || { echo "missing $b: build with -DVALLOW_BUILD_BENCH=ON and liblmdb-dev" >&2; exit 1; }
done
for t in mdb_dump mdb_load; do
  command -v $t >/dev/null || { echo "missing $t: scripts/setup.sh installs lmdb-utils" >&2; exit 1; }
done

base=$(mktemp -d "${VALLOW_BENCH_DIR:-/tmp}/vallow-backup-XXXXXX")
trap 'rm -rf "$base"' EXIT
n=$((size_mib * 1024 * 1024 / (1024 + 19)))
bytes=$((n * (1024 + 19)))
echo "data: $n keys, $bytes bytes of keys and values; work in $base"

# secs CMD...: wall seconds of CMD, as a decimal.
secs() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
mbps() { echo "scale=1; $bytes / $1 / 1000000" | bc -l; }

mkdir -p "$base/lmdb"
"$fill" "$base/vallow" "$base/lmdb" "$n"
sync
echo "vallow database: $(du -sb "$base/vallow" | cut -f1) bytes; lmdb: $(du -sb "$base/lmdb" | cut -f1) bytes"

for r in $(seq 1 "$reps"); do
  t=$(secs dd if=/dev/zero of="$base/dd" bs=1M count="$size_mib" conv=fdatasync status=none)
  dd_mbps=$(echo "scale=1; $size_mib * 1048576 / $t / 1000000" | bc -l)
  rm -f "$base/dd"

  t=$(secs "$tool" backup --dir "$base/vallow" -f "$base/vallow.bak" 2>/dev/null)
  backup=$(mbps "$t")
  bak_size=$(stat -c %s "$base/vallow.bak")
  rm -rf "$base/restored"
  t=$(secs "$tool" restore --dir "$base/restored" -f "$base/vallow.bak" 2>/dev/null)
  restore=$(mbps "$t")

  t=$(secs sh -c "mdb_dump -f '$base/lmdb.dump' '$base/lmdb' && sync -f '$base/lmdb.dump'")
  dump=$(mbps "$t")
  dump_size=$(stat -c %s "$base/lmdb.dump")
  rm -rf "$base/lmdb2" && mkdir "$base/lmdb2"
  t=$(secs sh -c "mdb_load -f '$base/lmdb.dump' '$base/lmdb2' && sync -f '$base/lmdb2/data.mdb'")
  load=$(mbps "$t")
  rm -rf "$base/restored" "$base/lmdb2" "$base/vallow.bak" "$base/lmdb.dump"

  echo "run $r: disk-seq-write=${dd_mbps}MB/s backup=${backup}MB/s" \
    "($(echo "scale=2; $backup / $dd_mbps" | bc -l) of disk, $(echo "scale=2; $backup / $dump" | bc -l)x mdb_dump=${dump}MB/s)" \
    "restore=${restore}MB/s ($(echo "scale=2; $restore / $load" | bc -l)x mdb_load=${load}MB/s)" \
    "backup-file=${bak_size}B dump-file=${dump_size}B"
done
