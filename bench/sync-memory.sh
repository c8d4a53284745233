#!/usr/bin/env bash
# Peak memory (maximum resident set, /usr/bin/time -v) and wall time of whole
# synchronizations, per entry of the tree: the first synchronization into an empty
# replica and the run after it with nothing changed. Trees: empty files, FILES_PER_DIR
# to a directory, for each count in COUNTS (default 100000 1000000), and a copy of
# SOURCE_TREE when one is given. The growth lines compare the largest count with the
# smallest one: a linear program grows by the ratio of the counts.
# Usage: bench/sync-memory.sh BUILD_DIR_OR_BINARY [SOURCE_TREE]
# With PIN="taskset -c 0,1" in the environment every run is on two processors.
set -euo pipefail
build=${1:-build}
source_tree=${2:-}
if [ -x "$build" ] && [ ! -d "$build" ]; then duplia=$build; else duplia="$build/duplia"; fi
[ -x "$duplia" ] || { echo "no $duplia: build it first (make)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed; skipping"; exit 0; }
counts=${COUNTS:-100000 1000000}
per_dir=${FILES_PER_DIR:-1000}
pin=${PIN:-}

scratch=$(mktemp -d /tmp/duplia-membench-XXXXXX)
trap 'chmod -R u+w "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT

make_empty_tree() {  # dir count
  local dir=$1 count=$2 d=0
  mkdir -p "$dir"
  while [ $((d * per_dir)) -lt "$count" ]; do
    local n=$((count - d * per_dir))
    [ "$n" -gt "$per_dir" ] && n=$per_dir
    mkdir "$dir/d$d"
    (cd "$dir/d$d" && seq -f 'f%g' 1 "$n" | xargs touch)
    d=$((d + 1))
  done
}

# Runs one synchronization of src into dst; prints "seconds kilobytes".
measure() {  # src dst
  local out=$scratch/time.out status=0
  HOME="$scratch/home" DUPLIA="$scratch/home/.duplia" $pin /usr/bin/time -v -o "$out" \
    "$duplia" "$1" "$2" -batch -silent -fsync=false >/dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || { echo "duplia ended with status $status on $1 -> $2" >&2; exit 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i] }
              /Maximum resident set size/ { kb = $2 }
              END { printf "%.2f %d\n", s, kb }' "$out"
}

per_entry() { awk -v kb="$1" -v n="$2" 'BEGIN { printf "%.0f", kb * 1024 / n }'; }

declare -A first_kb noop_kb first_s noop_s
run_tree() {  # label src
  local label=$1 src=$2 entries dst=$scratch/dst-$1
  entries=$(find "$src" | wc -l)
  rm -rf "$scratch/home" "$dst"
  mkdir -p "$scratch/home" "$dst"
  read -r s1 kb1 < <(measure "$src" "$dst")
  read -r s2 kb2 < <(measure "$src" "$dst")
  first_kb[$label]=$kb1 noop_kb[$label]=$kb2 first_s[$label]=$s1 noop_s[$label]=$s2
  printf '%-12s %9d entries  first sync %7.2f s %8d KB %5s B/entry   nothing changed %7.2f s %8d KB %5s B/entry\n' \
    "$label" "$entries" "$s1" "$kb1" "$(per_entry "$kb1" "$entries")" "$s2" "$kb2" "$(per_entry "$kb2" "$entries")"
  rm -rf "$dst"
}

echo "$(uptime)${pin:+ (run with $pin)}"
for count in $counts; do
  make_empty_tree "$scratch/empty-$count" "$count"
  run_tree "$count" "$scratch/empty-$count"
  rm -rf "$scratch/empty-$count"
done
if [ -n "$source_tree" ]; then
  mkdir -p "$scratch/copy"
  cp -a "$source_tree/." "$scratch/copy/" 2>/dev/null || true
  run_tree copy "$scratch/copy"
fi

set -- $counts
if [ $# -ge 2 ]; then
  small=$1 large=${!#}
  growth() { awk -v a="$1" -v b="$2" 'BEGIN { printf "x%.1f", b / a }'; }
  printf 'growth %s -> %s entries (x%d): first sync time %s memory %s, nothing changed time %s memory %s\n' \
    "$small" "$large" $((large / small)) \
    "$(growth "${first_s[$small]}" "${first_s[$large]}")" "$(growth "${first_kb[$small]}" "${first_kb[$large]}")" \
    "$(growth "${noop_s[$small]}" "${noop_s[$large]}")" "$(growth "${noop_kb[$small]}" "${noop_kb[$large]}")"
fi
