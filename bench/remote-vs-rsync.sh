#!/usr/bin/env bash
# Synchronization into a replica on "another host" against rsync -a over the same ssh,
# in the same run: the first synchronization into an empty replica, then a run with
# nothing changed; over ssh to loopback and through the socket server. Reports the CPU
# time and the peak memory of client and server (per entry).
# Starts its own sshd on a free loopback port (needs openssh-server, openssh-client,
# rsync and /usr/bin/time).
# Usage: [REPEAT=N] [PIN="taskset -c 0,1"] [MODES="ssh socket"] [FSYNC=false] bench/remote-vs-rsync.sh BUILD_DIR [SOURCE_TREE]
#   REPEAT  best of N runs of each (default 1); the runs alternate with rsync's
#   PIN     a prefix every program of the run is started under (client, server, ssh, rsync)
#   FSYNC   false: duplia does not flush the replicas to disk before it records them,
#           as rsync never does (by default it does; on a busy disk the flush of a fresh
#           replica can take seconds while both sides wait)
set -euo pipefail
. "$(dirname "$0")/timing.bash"
. "$(dirname "$0")/loopback-sshd.bash"
build=$(cd "${1:-build-bench}" && pwd)
source_tree=${2:-/usr/share}
repeat=${REPEAT:-1}
pin=${PIN:-}
modes=${MODES:-ssh socket}
fsync=()
[ -n "${FSYNC:-}" ] && fsync=(-fsync="$FSYNC")
duplia="$build/duplia"
[ -x "$duplia" ] || { echo "no $duplia: run make bench first" >&2; exit 1; }
for tool in /usr/sbin/sshd ssh ssh-keygen rsync /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed; skipping"; exit 0; }
done

scratch=$(mktemp -d /tmp/duplia-remotebench-XXXXXX)
sshd_pid=""
socket_pid=""
cleanup() {
  # Under set -e a failed kill (a server that already stopped) would end the cleanup
  # here and leave sshd running with the tree behind.
  [ -n "$socket_pid" ] && kill "$socket_pid" 2>/dev/null || true
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  chmod -R u+w "$scratch" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/src" "$scratch/ssh"
cp -a "$source_tree/." "$scratch/src/" 2>/dev/null || true
entries=$(find "$scratch/src" | wc -l)
bytes=$(du -sb "$scratch/src" | cut -f1)

start_loopback_sshd "$scratch/ssh"
serverenv="env HOME=$scratch/shome DUPLIA=$scratch/shome/.duplia"
# The server's peak memory is measured by wrapping it in /usr/bin/time on its side.
servercmd="$serverenv /usr/bin/time -v -o $scratch/server.time $pin $duplia"

fresh() {  # empty replicas and archives on both sides
  rm -rf "$scratch/dup" "$scratch/rs" "$scratch/chome" "$scratch/shome"
  mkdir -p "$scratch/chome/.duplia" "$scratch/shome/.duplia" "$scratch/dup" "$scratch/rs"
}
start_socket_server() {  # MODE; one per run of the socket mode: -killserver stops it after its client
  rm -f "$scratch/server.time"
  [ "$1" = socket ] || return 0
  sport=$(freeport)
  $servercmd -socket "$sport" >/dev/null 2>&1 &
  socket_pid=$!
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$sport") 2>/dev/null && break; sleep 0.1; done
}
sync_duplia() {  # MODE
  local root=(ssh://127.0.0.1/"$scratch/dup" -sshargs "$sshopts" -servercmd "$servercmd")
  [ "$1" = socket ] && root=(socket://127.0.0.1:"$sport"/"$scratch/dup" -killserver)
  HOME="$scratch/chome" DUPLIA="$scratch/chome/.duplia" /usr/bin/time -v -o "$scratch/client.time" \
    $pin "$duplia" "$scratch/src" "${root[@]}" -batch -silent "${fsync[@]}"
  # The server writes its figures as it exits, just after the client.
  for _ in $(seq 50); do [ -s "$scratch/server.time" ] && break; sleep 0.1; done
}
sync_rsync() { $pin rsync -a -e "$pin ssh $sshopts" "$scratch/src/" "127.0.0.1:$scratch/rs/"; }
# Every run starts with the source in the page cache: on a shared machine it may have
# been evicted, and whichever program ran first would pay the reading for the other.
warm() { sync; tar -cf - -C "$scratch" src | cat > /dev/null; }
cpu_of() { awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { printf "%.2f", u + s }' "$1"; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

printf 'tree: %s entries, %s bytes; %s\n' "$entries" "$bytes" "$(machine_load)"
[ -n "$pin" ] && echo "every program runs under: $pin"
[ -n "${FSYNC:-}" ] && echo "duplia runs with -fsync=$FSYNC"
for mode in $modes; do
  d1="" r1="" d2="" r2=""
  for _ in $(seq "$repeat"); do
    fresh
    start_socket_server "$mode"; warm
    t=$(seconds sync_duplia "$mode"); d1=$(best "$d1" "$t")
    c1=$(peak_kib "$scratch/client.time"); u1=$(cpu_of "$scratch/client.time")
    s1=$(peak_kib "$scratch/server.time"); v1=$(cpu_of "$scratch/server.time")
    warm
    t=$(seconds sync_rsync); r1=$(best "$r1" "$t")
    start_socket_server "$mode"; warm
    t=$(seconds sync_duplia "$mode"); d2=$(best "$d2" "$t")
    c2=$(peak_kib "$scratch/client.time"); s2=$(peak_kib "$scratch/server.time")
    warm
    t=$(seconds sync_rsync); r2=$(best "$r2" "$t")
    diff -r --no-dereference "$scratch/src" "$scratch/dup" >/dev/null 2>&1 || echo "REPLICA DIFFERS FROM THE SOURCE ($mode)"
  done
  printf '%s, first synchronization: duplia %.2f s, rsync -a over ssh %.2f s, ratio %s (target <= 1.3)\n' \
    "$mode" "$d1" "$r1" "$(ratio "$d1" "$r1")"
  printf '%s, nothing changed:       duplia %.2f s, rsync -a over ssh %.2f s, ratio %s (target <= 1.0)\n' \
    "$mode" "$d2" "$r2" "$(ratio "$d2" "$r2")"
  printf '%s, first run: client %s KiB (%s B/entry, %s s CPU), server %s KiB (%s B/entry, %s s CPU)\n' "$mode" \
    "$c1" "$(per_entry "$c1" "$entries")" "$u1" "$s1" "$(per_entry "$s1" "$entries")" "$v1"
  printf '%s, unchanged run: client %s KiB, server %s KiB\n' "$mode" "$c2" "$s2"
done
machine_load
