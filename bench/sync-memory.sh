#!/usr/bin/env bash
# Peak memory (maximum resident set, /usr/bin/time -v) and wall time of whole
# synchronizations, per entry of the tree: the first synchronization into an empty
# replica and the run after it with nothing changed. Trees: empty files, FILES_PER_DIR
# to a directory, for each count in COUNTS (default 100000 1000000), and a copy of
# SOURCE_TREE when that is set. Several programs given are run in turn on each tree,
# so that their times are taken under the same load. The growth lines compare the
# largest count with the smallest one: a linear program grows by the ratio of the counts.
# Usage: [SOURCE_TREE=/usr/share] bench/sync-memory.sh DUPLIA_BINARY [OTHER_BINARY...]
# With PIN="taskset -c 0,1" in the environment every run is on two processors.
set -euo pipefail
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=(build/duplia)
for b in "${binaries[@]}"; do [ -x "$b" ] || { echo "no $b: build it first (make)" >&2; exit 1; }; done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed; skipping"; exit 0; }
source_tree=${SOURCE_TREE:-}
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
measure() {  # binary src dst
  local out=$scratch/time.out status=0
  HOME="$scratch/home" DUPLIA="$scratch/home/.duplia" $pin /usr/bin/time -v -o "$out" \
    "$1" "$2" "$3" -batch -silent -fsync=false >/dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || { echo "$1 ended with status $status on $2 -> $3" >&2; exit 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i] }
              /Maximum resident set size/ { kb = $2 }
              END { printf "%.2f %d\n", s, kb }' "$out"
}

per_entry() { awk -v kb="$1" -v n="$2" 'BEGIN { printf "%.0f", kb * 1024 / n }'; }

declare -A first_kb noop_kb first_s noop_s
run_tree() {  # label src
  local label=$1 src=$2 entries dst=$scratch/dst b
  entries=$(find "$src" | wc -l)
  for b in "${binaries[@]}"; do
    rm -rf "$scratch/home" "$dst"
    mkdir -p "$scratch/home" "$dst"
    read -r s1 kb1 < <(measure "$b" "$src" "$dst")
    read -r s2 kb2 < <(measure "$b" "$src" "$dst")
    first_kb[$b,$label]=$kb1 noop_kb[$b,$label]=$kb2 first_s[$b,$label]=$s1 noop_s[$b,$label]=$s2
    printf '%-8s %9d entries  first sync %7.2f s %8d KB %5s B/entry   nothing changed %7.2f s %8d KB %5s B/entry   %s\n' \
      "$label" "$entries" "$s1" "$kb1" "$(per_entry "$kb1" "$entries")" "$s2" "$kb2" "$(per_entry "$kb2" "$entries")" "$b"
  done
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
echo "$(uptime)"

set -- $counts
if [ $# -ge 2 ]; then
  small=$1 large=${!#}
  growth() { awk -v a="$1" -v b="$2" 'BEGIN { printf "x%.1f", b / a }'; }
  for b in "${binaries[@]}"; do
    printf 'growth %s -> %s entries (x%d): first sync time %s memory %s, nothing changed time %s memory %s   %s\n' \
      "$small" "$large" $((large / small)) \
      "$(growth "${first_s[$b,$small]}" "${first_s[$b,$large]}")" "$(growth "${first_kb[$b,$small]}" "${first_kb[$b,$large]}")" \
      "$(growth "${noop_s[$b,$small]}" "${noop_s[$b,$large]}")" "$(growth "${noop_kb[$b,$small]}" "${noop_kb[$b,$large]}")" "$b"
  done
fi
