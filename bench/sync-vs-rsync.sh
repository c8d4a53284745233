#!/usr/bin/env bash
# Whole synchronizations against rsync -a on a copy of a real tree, in the same run:
# the first synchronization into an empty replica with the data flushed to disk
# (fsync true, against rsync -a followed by sync), the same without flushing
# (-fsync=false, against plain rsync -a), then a run with nothing changed.
# Usage: bench/sync-vs-rsync.sh BUILD_DIR [SOURCE_TREE]
# With PIN="taskset -c 0,1" in the environment every program runs on two processors.
set -euo pipefail
. "$(dirname "$0")/timing.bash"
build=${1:-build-bench}
source_tree=${2:-/usr/share}
duplia="$build/duplia"
[ -x "$duplia" ] || { echo "no $duplia: run make bench first" >&2; exit 1; }
command -v rsync >/dev/null || { echo "rsync is not installed (apt-get install rsync); skipping"; exit 0; }

scratch=$(mktemp -d /tmp/duplia-syncbench-XXXXXX)
trap 'chmod -R u+w "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/src"
cp -a "$source_tree/." "$scratch/src/" 2>/dev/null || true
files=$(find "$scratch/src" | wc -l)
bytes=$(du -sb "$scratch/src" | cut -f1)

pin=${PIN:-}
sync_duplia() {  # target [options...]
  local target=$1
  shift
  HOME="$scratch/home" DUPLIA="$scratch/home/.duplia" $pin "$duplia" "$scratch/src" "$scratch/$target" -batch -silent "$@"
}
sync_rsync() { $pin rsync -a "$scratch/src/" "$scratch/$1/"; }
sync_rsync_flushed() { sync_rsync "$1" && sync; }

sync  # start from a quiet disk
mkdir -p "$scratch/dup" "$scratch/rs" "$scratch/dupq" "$scratch/rsq"
d1=$(seconds sync_duplia dup); sync
r1=$(seconds sync_rsync_flushed rs); sync
q1=$(seconds sync_duplia dupq -fsync=false); sync
p1=$(seconds sync_rsync rsq); sync
d2=$(seconds sync_duplia dup)
r2=$(seconds sync_rsync rs)

printf 'tree: %s entries, %s bytes%s\n' "$files" "$bytes" "${pin:+ (run with $pin)}"
printf 'first synchronization, flushed:   duplia %.2f s, rsync -a + sync %.2f s, ratio %s (target <= 1.5)\n' "$d1" "$r1" "$(ratio "$d1" "$r1")"
printf 'first synchronization, -fsync=false: duplia %.2f s, rsync -a %.2f s, ratio %s (target <= 1.5)\n' "$q1" "$p1" "$(ratio "$q1" "$p1")"
printf 'nothing changed:                  duplia %.2f s, rsync -a %.2f s, ratio %s (target <= 1.0)\n' "$d2" "$r2" "$(ratio "$d2" "$r2")"
for target in dup dupq; do
  diff -r --no-dereference "$scratch/src" "$scratch/$target" >/dev/null 2>&1 && echo "replica $target identical to the source" ||
    echo "REPLICA $target DIFFERS FROM THE SOURCE"
done
