#!/usr/bin/env bash
# Synchronization into a replica on "another host" over ssh to loopback, against
# rsync -a over the same ssh, in the same run: the first synchronization into an empty
# replica, then a run with nothing changed; peak memory of client and server.
# Starts its own sshd on a free loopback port (needs openssh-server, openssh-client,
# rsync and /usr/bin/time).
# Usage: bench/remote-vs-rsync.sh BUILD_DIR [SOURCE_TREE]
set -euo pipefail
. "$(dirname "$0")/timing.bash"
. "$(dirname "$0")/loopback-sshd.bash"
build=$(cd "${1:-build-bench}" && pwd)
source_tree=${2:-/usr/share}
duplia="$build/duplia"
[ -x "$duplia" ] || { echo "no $duplia: run make bench first" >&2; exit 1; }
for tool in /usr/sbin/sshd ssh ssh-keygen rsync /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed; skipping"; exit 0; }
done

scratch=$(mktemp -d /tmp/duplia-remotebench-XXXXXX)
sshd_pid=""
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null
  chmod -R u+w "$scratch" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/chome/.duplia" "$scratch/shome/.duplia" "$scratch/src" "$scratch/ssh" /run/sshd
cp -a "$source_tree/." "$scratch/src/" 2>/dev/null || true
entries=$(find "$scratch/src" | wc -l)
bytes=$(du -sb "$scratch/src" | cut -f1)

start_loopback_sshd "$scratch/ssh"
# The server's peak memory is measured by wrapping it in /usr/bin/time on its side.
servercmd="env HOME=$scratch/shome DUPLIA=$scratch/shome/.duplia /usr/bin/time -v -o $scratch/server.time $duplia"

sync_duplia() {
  HOME="$scratch/chome" DUPLIA="$scratch/chome/.duplia" /usr/bin/time -v -o "$scratch/client.time" \
    "$duplia" "$scratch/src" "ssh://127.0.0.1/$scratch/dup" -batch -silent -sshargs "$sshopts" -servercmd "$servercmd"
}
sync_rsync() { rsync -a -e "ssh $sshopts" "$scratch/src/" "127.0.0.1:$scratch/rs/"; }

sync
mkdir -p "$scratch/dup" "$scratch/rs"
d1=$(seconds sync_duplia); sleep 1; c1=$(peak_kib "$scratch/client.time"); s1=$(peak_kib "$scratch/server.time"); sync
r1=$(seconds sync_rsync); sync
d2=$(seconds sync_duplia); sleep 1; c2=$(peak_kib "$scratch/client.time"); s2=$(peak_kib "$scratch/server.time")
r2=$(seconds sync_rsync)

printf 'tree: %s entries, %s bytes\n' "$entries" "$bytes"
printf 'first synchronization over ssh: duplia %.2f s, rsync -a %.2f s, ratio %s (target <= 1.3)\n' "$d1" "$r1" "$(ratio "$d1" "$r1")"
printf 'nothing changed over ssh:       duplia %.2f s, rsync -a %.2f s, ratio %s (target <= 1.0)\n' "$d2" "$r2" "$(ratio "$d2" "$r2")"
printf 'peak memory, first run: client %s KiB, server %s KiB (%s and %s bytes per entry)\n' "$c1" "$s1" \
  "$(per_entry "$c1" "$entries")" \
  "$(per_entry "$s1" "$entries")"
printf 'peak memory, unchanged run: client %s KiB, server %s KiB\n' "$c2" "$s2"
diff -r --no-dereference "$scratch/src" "$scratch/dup" >/dev/null 2>&1 && echo "replica identical to the source" || echo "REPLICA DIFFERS FROM THE SOURCE"
