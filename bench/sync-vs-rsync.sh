#!/usr/bin/env bash
# Whole synchronizations against rsync -a on a copy of a real tree, in the same run:
# the first synchronization into an empty replica, then a run with nothing changed.
# Usage: bench/sync-vs-rsync.sh BUILD_DIR [SOURCE_TREE]
set -euo pipefail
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

seconds() {  # runs a command, prints its wall time in seconds
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
sync_duplia() { HOME="$scratch/home" DUPLIA="$scratch/home/.duplia" "$duplia" "$scratch/src" "$scratch/dup" -batch -silent; }
sync_rsync() { rsync -a "$scratch/src/" "$scratch/rs/"; }

sync  # start from a quiet disk
mkdir -p "$scratch/dup" "$scratch/rs"
d1=$(seconds sync_duplia); sync
r1=$(seconds sync_rsync); sync
d2=$(seconds sync_duplia)
r2=$(seconds sync_rsync)

printf 'tree: %s entries, %s bytes\n' "$files" "$bytes"
printf 'first synchronization: duplia %.2f s, rsync -a %.2f s, ratio %s (target <= 1.5)\n' "$d1" "$r1" "$(ratio "$d1" "$r1")"
printf 'nothing changed:       duplia %.2f s, rsync -a %.2f s, ratio %s (target <= 1.0)\n' "$d2" "$r2" "$(ratio "$d2" "$r2")"
diff -r --no-dereference "$scratch/src" "$scratch/dup" >/dev/null 2>&1 && echo "replica identical to the source" || echo "REPLICA DIFFERS FROM THE SOURCE"
