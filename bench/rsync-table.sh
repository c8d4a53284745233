#!/usr/bin/env bash
# Whole runs against rsync -a in the same run, as a user comparing the two would time
# them (release build, -batch -silent, warm cache), first with every processor and
# then pinned to two (taskset -c 0,1):
#   1. first synchronization of a copy of SOURCE into an empty replica, with cp -a and
#      md5sum of every file as floors (a copy and a digest pass that any first run needs);
#   2. nothing changed, the same tree;
#   3. nothing changed, MID empty files in 1000 directories;
#   4. peak memory of that run per entry (/usr/bin/time -v);
#   5. growth of the first run and of the nothing-changed run from SMALL to BIG empty files,
#      ours and rsync's, on two shapes of tree: 1000 directories at both sizes (so each
#      directory holds ten times the files at BIG), and PER files in each directory (so
#      ten times the directories at BIG);
#   6. first synchronization of BIG empty files, time and peak memory per entry.
# Neither side flushes to disk (-fsync=false against plain rsync -a); sync-vs-rsync.sh
# measures the flushed runs. Each timing is the best of REPEAT, duplia and rsync taking
# turns. Usage: bench/rsync-table.sh BUILD_DIR [SOURCE]; sizes from SMALL, MID, BIG
# (default 100000, 200000, 1000000) and PER (default 100), BIG=0 leaves rows 5 and 6 out,
# MILLION=1 runs only them (with the peak memory of every run of both sizes, which shows
# what grows faster than the tree). A growth figure is the ratio of the medians of the
# runs of each size, not of the bests: the runs of SMALL take a few seconds, one of them
# can move the figure by several points, and they are taken SMALL_REPEAT times (default
# three times REPEAT), where a best would fall with every run added.
set -euo pipefail
. "$(dirname "$0")/timing.bash"
build=${1:-build-bench}
source_tree=${2:-/usr/share}
duplia=$(cd "$build" && pwd)/duplia
[ -x "$duplia" ] || { echo "no $duplia: run make bench first" >&2; exit 1; }
for tool in rsync taskset /usr/bin/time md5sum; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed; skipping"; exit 0; }
done
small=${SMALL:-100000}
mid=${MID:-200000}
big=${BIG:-1000000}
per_dir=${PER:-100}
repeat=${REPEAT:-2}
small_repeat=${SMALL_REPEAT:-$(( 3 * repeat ))}
million_only=${MILLION:-0}
[ "$million_only" = 1 ] && [ "$big" -eq 0 ] && { echo "MILLION=1 needs BIG > 0" >&2; exit 1; }

scratch=$(mktemp -d /tmp/duplia-rsynctable-XXXXXX)
trap 'chmod -R u+w "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home/.duplia"

# N empty files in DIRS directories (default 1000).
empty_tree() {
  local dir=$1 n=$2 dirs=${3:-1000} d
  local per=$(( n / dirs ))
  mkdir -p "$dir"
  for ((d = 0; d < dirs; d++)); do
    mkdir "$dir/d$d"
    (cd "$dir/d$d" && seq -f "f%g" 1 "$per" | xargs touch)
  done
}

pin=""
timefile="$scratch/time.out"
duplia_run() {  # source target
  HOME="$scratch/home" DUPLIA="$scratch/home/.duplia" /usr/bin/time -v -o "$timefile" $pin \
    "$duplia" "$1" "$2" -batch -silent -fsync=false
}
rsync_run() { $pin rsync -a "$1/" "$2/"; }
fresh() { rm -rf "$1" "$scratch/home/.duplia"; mkdir -p "$1" "$scratch/home/.duplia"; }

# Best of $repeat (or COUNT) first runs of each side into an emptied target, taking
# turns; sets first_d, first_r, first_peak (KiB, duplia's best run's peak), the medians
# first_dm and first_rm, and leaves both targets synchronized for the nothing-changed runs.
first_runs() {  # source [count]
  local src=$1 count=${2:-$repeat} i t ds=() rs=()
  first_d=1e9 first_r=1e9 first_peak=0
  for ((i = 0; i < count; i++)); do
    fresh "$scratch/dt"
    t=$(seconds duplia_run "$src" "$scratch/dt"); ds+=("$t")
    if awk -v a="$t" -v b="$first_d" 'BEGIN { exit !(a < b) }'; then first_d=$t; first_peak=$(peak_kib "$timefile"); fi
    rm -rf "$scratch/rt"; mkdir -p "$scratch/rt"
    t=$(seconds rsync_run "$src" "$scratch/rt"); rs+=("$t")
    first_r=$(awk -v a="$t" -v b="$first_r" 'BEGIN { print (a < b ? a : b) }')
  done
  first_dm=$(median "${ds[@]}") first_rm=$(median "${rs[@]}")
}
# The same for runs with nothing changed; sets same_d, same_r, same_peak, same_dm.
unchanged_runs() {  # source [count]
  local src=$1 count=${2:-$repeat} i t ds=()
  same_d=1e9 same_r=1e9 same_peak=0
  for ((i = 0; i < count; i++)); do
    t=$(seconds duplia_run "$src" "$scratch/dt"); ds+=("$t")
    if awk -v a="$t" -v b="$same_d" 'BEGIN { exit !(a < b) }'; then same_d=$t; same_peak=$(peak_kib "$timefile"); fi
    t=$(seconds rsync_run "$src" "$scratch/rt")
    same_r=$(awk -v a="$t" -v b="$same_r" 'BEGIN { print (a < b ? a : b) }')
  done
  same_dm=$(median "${ds[@]}")
}
floor_cp() { $pin cp -a "$1" "$scratch/cp"; }
floor_md5() { (cd "$1" && find . -type f -print0 | $pin xargs -0 md5sum >/dev/null); }
row() {  # text duplia peer peer-name target
  printf '  %-58s duplia %7.2f s  %-8s %7.2f s  ratio %s (target <= %s) %s\n' "$1" "$2" "$4" "$3" \
    "$(ratio "$2" "$3")" "$5" "$(verdict "$(ratio "$2" "$3")" "$5")"
}

if [ "$million_only" != 1 ]; then
  cp -a "$source_tree/." "$scratch/share/" 2>/dev/null || true
  share_entries=$(find "$scratch/share" | wc -l)
  empty_tree "$scratch/mid" "$mid"
  mid_entries=$(find "$scratch/mid" | wc -l)
fi
if [ "$big" -gt 0 ]; then
  empty_tree "$scratch/small" "$small"
  empty_tree "$scratch/big" "$big"
  small_entries=$(find "$scratch/small" | wc -l)
  big_entries=$(find "$scratch/big" | wc -l)
  # The same sizes with PER files in every directory. The small tree of the default
  # sizes already has that shape, and is then shared.
  if [ $(( small / 1000 )) -eq "$per_dir" ]; then
    small_per=$scratch/small
  else
    small_per=$scratch/small-per
    empty_tree "$small_per" "$small" $(( small / per_dir ))
  fi
  empty_tree "$scratch/big-per" "$big" $(( big / per_dir ))
  small_per_entries=$(find "$small_per" | wc -l)
  big_per_entries=$(find "$scratch/big-per" | wc -l)
fi
if [ "$million_only" = 1 ]; then
  echo "$small_entries and $big_entries entries of empty files; $(machine_load)"
else
  floor_md5 "$scratch/share"  # warm the cache for every side
  echo "copy of $source_tree: $share_entries entries, $(du -sb "$scratch/share" | cut -f1) bytes; $(machine_load)"
fi
for pin in "" "taskset -c 0,1"; do
  echo "${pin:-all $(nproc) processors}:"
  if [ "$million_only" != 1 ]; then
  first_runs "$scratch/share"
  rm -rf "$scratch/cp"; c=$(seconds floor_cp "$scratch/share"); rm -rf "$scratch/cp"
  m=$(seconds floor_md5 "$scratch/share")
  row "first synchronization of the copy" "$first_d" "$first_r" rsync 1.0
  printf '  %-58s cp -a %.2f s, md5sum %.2f s, rsync %.2f s\n' "floors of that run" "$c" "$m" "$first_r"
  unchanged_runs "$scratch/share"
  row "nothing changed, same tree" "$same_d" "$same_r" rsync 0.8
  first_runs "$scratch/mid"
  unchanged_runs "$scratch/mid"
  row "nothing changed, $mid empty files in 1000 directories" "$same_d" "$same_r" rsync 0.8
  mem=$(per_entry "$same_peak" "$mid_entries")
  printf '  %-58s %s B/entry (target <= 600) %s\n' "peak memory of that run, per entry" "$mem" "$(verdict "$mem" 600)"
  fi
  if [ "$big" -gt 0 ]; then
    first_runs "$scratch/small" "$small_repeat"; unchanged_runs "$scratch/small" "$small_repeat"
    # The small size's runs by their medians, which the growth figures take.
    small_first=$first_dm small_first_r=$first_rm small_same=$same_dm small_first_peak=$first_peak small_same_peak=$same_peak
    first_runs "$scratch/big"
    big_first=$first_d big_first_r=$first_r big_peak=$first_peak
    unchanged_runs "$scratch/big"
    g1=$(ratio "$first_dm" "$small_first"); g2=$(ratio "$same_dm" "$small_same")
    printf '  %-58s first x%s, nothing changed x%s (entries x%s; target <= x11) %s %s\n' \
      "growth $small -> $big empty files, 1000 directories" "$g1" "$g2" "$(ratio "$big_entries" "$small_entries")" \
      "$(verdict "$g1" 11)" "$(verdict "$g2" 11)"
    # The trees keep 1000 directories, so each directory holds ten times the files: what
    # the file system's own cost per entry does with that shows in rsync's first run.
    printf '  %-58s x%s\n' "growth of rsync's first run, the same trees" "$(ratio "$first_rm" "$small_first_r")"
    row "first synchronization of $big empty files" "$big_first" "$big_first_r" rsync 1.0
    mem=$(per_entry "$big_peak" "$big_entries")
    printf '  %-58s %s B/entry (target <= 1024) %s\n' "peak memory of that run, per entry" "$mem" "$(verdict "$mem" 1024)"
    big_same=$same_d big_same_peak=$same_peak
    # With the files per directory kept, the directories' own lookups cost the same at
    # both sizes: what still grows faster than the entries is the program's, or the
    # file system's cost of holding more of them.
    if [ "$small_per" = "$scratch/small" ]; then
      sp_first=$small_first sp_first_r=$small_first_r sp_same=$small_same
    else
      first_runs "$small_per" "$small_repeat"; unchanged_runs "$small_per" "$small_repeat"
      sp_first=$first_dm sp_first_r=$first_rm sp_same=$same_dm
    fi
    first_runs "$scratch/big-per"; bp_first=$first_d bp_first_r=$first_r bp_peak=$first_peak
    unchanged_runs "$scratch/big-per"
    g1=$(ratio "$first_dm" "$sp_first"); g2=$(ratio "$same_dm" "$sp_same")
    printf '  %-58s first x%s, nothing changed x%s (entries x%s; target <= x11) %s %s\n' \
      "growth, $per_dir files in every directory" "$g1" "$g2" \
      "$(ratio "$big_per_entries" "$small_per_entries")" "$(verdict "$g1" 11)" "$(verdict "$g2" 11)"
    printf '  %-58s x%s\n' "growth of rsync's first run, the same trees" "$(ratio "$first_rm" "$sp_first_r")"
    row "first synchronization of $big files, $per_dir a directory" "$bp_first" "$bp_first_r" rsync 1.0
    if [ "$million_only" = 1 ]; then
      printf '  %-58s first %s / %s B/entry, nothing changed %s / %s B/entry\n' \
        "peak memory per entry at $small / $big empty files" \
        "$(per_entry "$small_first_peak" "$small_entries")" "$(per_entry "$big_peak" "$big_entries")" \
        "$(per_entry "$small_same_peak" "$small_entries")" "$(per_entry "$big_same_peak" "$big_entries")"
      printf '  %-58s first %s B/entry\n' "peak memory per entry, $per_dir files a directory" \
        "$(per_entry "$bp_peak" "$big_per_entries")"
    fi
  fi
done
