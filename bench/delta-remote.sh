#!/usr/bin/env bash
# A file changed in part, synchronized to a replica on "another host" (over ssh to a
# loopback sshd of our own, and through the socket mode), against rsync over the same
# ssh, in the same run. For each size and share of bytes changed (in 100 scattered
# places): wall time of the run that carries the change (best of N, duplia and rsync
# alternating), bytes on the connection in both directions, the format's floor, and
# rsync's bytes (--stats --no-whole-file).
#
# The floor: encoded signatures (24 bytes per 700-byte block of the old file) plus the
# blocks the change touches sent as literals, plus a block token per run of reused
# blocks and a literal header per changed place. "net" is the wire of the run less that
# of a run that transfers nothing (start-up, scan, archives: the 0 % row, where the
# contents are unchanged, so that update detection finds nothing to do; rsync with
# --ignore-times still checks the whole file). bench/TransferBench measures the
# transfer alone in one process, 0 % included.
#
# Peak resident memory of the client and of the server are those of the timed runs (the
# socket server's is over its life, which includes putting the old version in place).
#
# Usage: bench/delta-remote.sh BUILD_DIR [--large] [--runs N] [--sizes "BYTES ..."]
#          [--shares "PERCENT ..."] [--modes "ssh socket"] [--fsync] [--pin CPUS]
#          [--against OTHER_BUILD_DIR]
#   sizes 700 B, 1 MB, 100 MB; --large adds 2 GB; shares 0 1 50 (without 0 the "net"
#   column is the whole wire). Neither side flushes to disk unless --fsync is given, as
#   rsync does not. --pin runs the whole benchmark (client, server, sshd, ssh, rsync)
#   on those processors only (taskset -c CPUS), e.g. "0,1": with two, every pass over a
#   file that runs beside the others costs wall time. --against times a second build in
#   the same rounds, each round running both builds and rsync one after the other, so
#   that the load of the machine weighs on all three alike; its columns are the
#   second time and ratio. Times are the best of the runs, and the median after the
#   slash. Needs openssh-server, openssh-client, rsync, python3, /usr/bin/time (and
#   taskset for --pin).
set -euo pipefail
if [ -z "${DELTA_BENCH_PINNED:-}" ]; then
  args=("$@")
  for ((i = 0; i < ${#args[@]}; i++)); do
    if [ "${args[i]}" = --pin ]; then
      cpus=${args[i + 1]:?--pin needs a list of processors}
      command -v taskset >/dev/null || { echo "taskset is not installed; skipping"; exit 0; }
      # Everything the benchmark starts inherits the processors, sshd and the server too.
      DELTA_BENCH_PINNED=$cpus exec taskset -c "$cpus" "$0" "${args[@]:0:i}" "${args[@]:i+2}"
    fi
  done
fi
build=$(cd "${1:-build-bench}" && pwd)
shift || true
large=0 runs=3 sizes="700 1048576 104857600" shares="0 1 50" modes="ssh socket" fsync=false other=""
while [ $# -gt 0 ]; do
  case "$1" in
    --large) large=1 ;;
    --runs) runs=$2; shift ;;
    --sizes) sizes=$2; shift ;;
    --shares) shares=$2; shift ;;
    --modes) modes=$2; shift ;;
    --fsync) fsync=true ;;
    --against) other=$(cd "$2" && pwd); shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
here=$(cd "$(dirname "$0")" && pwd)
. "$here/loopback-sshd.bash"
duplia="$build/duplia"
[ -x "$duplia" ] || { echo "no $duplia: run make bench first" >&2; exit 1; }
[ -z "$other" ] || [ -x "$other/duplia" ] || { echo "no $other/duplia" >&2; exit 1; }
for tool in /usr/sbin/sshd ssh ssh-keygen rsync python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed; skipping"; exit 0; }
done

scratch=$(mktemp -d /tmp/duplia-deltabench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
start_loopback_sshd "$scratch/ssh"
pids+=("$sshd_pid")
counter="$scratch/count-ssh"
printf '#!/bin/sh\nexec python3 %s/bytecount.py pipe %s/wire ssh "$@"\n' "$here" "$scratch" > "$counter"
chmod +x "$counter"

# A socket server started afresh for each case (it keeps what it learnt of its
# archives between clients, and prepare starts both hosts from nothing).
mkdir -p "$scratch/shome/.duplia" "$scratch/chome/.duplia"
sport="" spid=""
restart_socket_server() {
  [ -n "$spid" ] && kill "$spid" 2>/dev/null && wait "$spid" 2>/dev/null || true
  sport=$(freeport)
  HOME="$scratch/shome" DUPLIA="$scratch/shome/.duplia" "$duplia" -socket "$sport" >"$scratch/socket.log" 2>&1 &
  spid=$!
  pids+=($spid)
  for _ in $(seq 50); do grep -q "server started" "$scratch/socket.log" 2>/dev/null && break; sleep 0.1; done
}

now() { date +%s%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
peak() { [ -s "$1" ] && tail -n 1 "$1" || echo 0; }  # KiB written by /usr/bin/time
run_duplia() {  # mode root [extra args]
  local mode=$1 root=$2
  shift 2
  if [ "$mode" = ssh ]; then
    HOME="$scratch/chome" DUPLIA="$scratch/chome/.duplia" /usr/bin/time -o "$scratch/rss-client" -f %M "$duplia" \
      "$scratch/a" "ssh://127.0.0.1/$root" -batch -silent -fsync=$fsync -sshargs "$sshopts" \
      -servercmd "env HOME=$scratch/shome DUPLIA=$scratch/shome/.duplia /usr/bin/time -o $scratch/rss-server -f %M $duplia" "$@"
  else
    HOME="$scratch/chome" DUPLIA="$scratch/chome/.duplia" /usr/bin/time -o "$scratch/rss-client" -f %M "$duplia" \
      "$scratch/a" "socket://127.0.0.1:$sport/$root" -batch -silent -fsync=$fsync "$@"
    awk '/VmHWM/ { print $2 }' "/proc/$spid/status" > "$scratch/rss-server" 2>/dev/null || true
  fi
}
# Puts the old version on both sides (and in both archives), then the new one in a.
prepare() {  # mode
  rm -rf "$scratch/a" "$scratch/b" "$scratch/chome/.duplia"/* "$scratch/shome/.duplia"/*
  mkdir -p "$scratch/a" "$scratch/b"
  [ "$1" = socket ] && restart_socket_server
  cp "$scratch/old" "$scratch/a/f"
  touch -d '1 hour ago' "$scratch/a/f"
  run_duplia "$1" "$scratch/b" >/dev/null 2>&1
  cp "$scratch/new" "$scratch/a/f"
  # Dated in the past, as edits usually are: a file modified within the second of its
  # scan makes the check wait for the next second, a change its stamp cannot show yet.
  touch -d '1 minute ago' "$scratch/a/f"
  # The target's old version dates from the run before, rarely seconds ago: the check
  # before the rename trusts the transfer's reading of it only when it last changed
  # more than two seconds before that reading.
  sleep 2
}
# Changes pct % of the file's bytes in 100 places spread over it.
make_new() {  # size pct
  python3 - "$scratch/old" "$scratch/new" "$1" "$2" <<'PY'
import os, random, sys
src, dst, size, pct = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
data = bytearray(open(src, 'rb').read())
per = int(size * pct / 100 / 100)
rng = random.Random(14)
touched = set()
if per:
    for i in range(100):
        at = (size * i) // 100
        data[at:at + per] = rng.randbytes(min(per, size - at))
        touched.update(range(at // 700, min(at + per - 1, size - 1) // 700 + 1))
open(dst, 'wb').write(data)
print(len(touched))
PY
}

# One run of the duplia under test carrying the change; its wall time in $took (not
# printed: a subshell would lose the socket server that prepare starts).
timed_run() {  # mode
  prepare "$1"
  sync
  rm -f "$scratch/rss-client" "$scratch/rss-server"
  local t0 t1
  t0=$(now); run_duplia "$1" "$scratch/b" >/dev/null 2>&1; t1=$(now)
  # The server's figure is written once it has exited, a moment after the client.
  for _ in $(seq 30); do [ -s "$scratch/rss-server" ] && break; sleep 0.1; done
  cmp -s "$scratch/new" "$scratch/b/f" || echo "COPY DIFFERS ($size $pct $1 $duplia)" >&2
  took=$(elapsed "$t0" "$t1")
}
# "best/median" of a list of times.
summary() {
  printf '%s\n' "$@" | sort -n | awk '{ t[NR] = $1 } END { printf "%.3f/%.3f", t[1], (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2) }'
}
# The ratio of the bests and of the medians of two lists.
ratios() {  # "times" "peer times"
  local a b
  a=$(summary $1) b=$(summary $2)
  awk -v a="$a" -v b="$b" 'BEGIN { split(a, x, "/"); split(b, y, "/"); printf "%.2f/%.2f", x[1] / y[1], x[2] / y[2] }'
}

uptime
[ -z "${DELTA_BENCH_PINNED:-}" ] || echo "pinned to processors $DELTA_BENCH_PINNED (taskset), peer and servers included"
header=$(printf '%-10s %4s %-6s %15s %15s %9s' size chg mode "duplia best/med" "rsync best/med" ratio)
[ -z "$other" ] || header="$header $(printf '%15s %9s' "against best/med" ratio)"
printf '%s %11s %11s %11s %11s %7s %11s %9s %9s\n' "$header" "cli->srv" "srv->cli" net floor net/flr "rsync wire" "cli RSS" "srv RSS"
declare -A baseline
[ "$large" = 1 ] && sizes="$sizes 2147483648"
for size in $sizes; do
  head -c "$size" /dev/urandom > "$scratch/old"
  for pct in $shares; do
    touched=$(make_new "$size" "$pct")
    blocks=$((size / 700))
    literal=$((touched * 700 > size ? size : touched * 700))
    floor=$((24 * blocks + literal + 5 * 101 + 3 * 100 + 1))
    for mode in $modes; do
      times_d="" times_o="" times_r="" rss_c=0 rss_s=0
      for i in $(seq "$runs"); do
        timed_run "$mode"
        times_d="$times_d $took"
        c=$(peak "$scratch/rss-client") v=$(peak "$scratch/rss-server")
        [ "$c" -gt "$rss_c" ] && rss_c=$c
        [ "$v" -gt "$rss_s" ] && rss_s=$v
        if [ -n "$other" ]; then
          mine=$duplia duplia="$other/duplia"
          timed_run "$mode"
          times_o="$times_o $took"
          duplia=$mine
        fi
        rm -rf "$scratch/r" && mkdir -p "$scratch/r" && cp "$scratch/old" "$scratch/r/f"
        sync
        t0=$(now)
        rsync --no-whole-file --ignore-times --stats -e "ssh $sshopts" "$scratch/new" "127.0.0.1:$scratch/r/f" > "$scratch/rsync.stats"
        t1=$(now)
        times_r="$times_r $(elapsed "$t0" "$t1")"
      done
      # The bytes of the connection, in a run of their own through the counter.
      prepare "$mode"
      rm -f "$scratch/wire"
      if [ "$mode" = ssh ]; then
        run_duplia ssh "$scratch/b" -sshcmd "$counter" >"$scratch/counted.log" 2>&1 || cat "$scratch/counted.log"
      else
        rport=$(freeport)
        rm -f "$scratch/wire.ready"
        python3 "$here/bytecount.py" relay "$rport" "$sport" "$scratch/wire" &
        for _ in $(seq 100); do [ -e "$scratch/wire.ready" ] && break; sleep 0.1; done
        HOME="$scratch/chome" DUPLIA="$scratch/chome/.duplia" "$duplia" "$scratch/a" \
          "socket://127.0.0.1:$rport/$scratch/b" -batch -silent >/dev/null 2>&1
        wait $! || true
      fi
      # The counter writes its figures once both directions have closed.
      for _ in $(seq 100); do [ -s "$scratch/wire" ] && break; sleep 0.1; done
      read -r up down < "$scratch/wire"
      rs_sent=$(awk -F': ' '/Total bytes sent/ { gsub(",", "", $2); print $2 }' "$scratch/rsync.stats")
      rs_recv=$(awk -F': ' '/Total bytes received/ { gsub(",", "", $2); print $2 }' "$scratch/rsync.stats")
      [ "$pct" = 0 ] && baseline[$mode]=$((up + down))
      net=$((up + down - ${baseline[$mode]:-0}))
      if [ "$pct" = 0 ]; then flr="-"; else flr=$(awk -v a="$net" -v b="$floor" 'BEGIN { printf "%.3f", a / b }'); fi
      row=$(printf '%-10s %3s%% %-6s %15s %15s %9s' "$size" "$pct" "$mode" "$(summary $times_d)" "$(summary $times_r)" \
        "$(ratios "$times_d" "$times_r")")
      [ -z "$other" ] || row="$row $(printf '%15s %9s' "$(summary $times_o)" "$(ratios "$times_o" "$times_r")")"
      printf '%s %11s %11s %11s %11s %7s %11s %7sMB %7sMB\n' "$row" "$up" "$down" "$net" \
        "$floor" "$flr" "$((rs_sent + rs_recv))" "$((rss_c / 1024))" "$((rss_s / 1024))"
    done
  done
done
[ -z "$other" ] || echo "against: $other, run in the same rounds"
echo "time: best and median of $runs, whole run (scan, transfer, fingerprint check, archive commit) against rsync over ssh"
echo "wire: both directions of the whole run, start-up and archives included; socket mode is compared with rsync over ssh too"
echo "targets: wire within 1.10 x floor for the transfer; time at most 1.2 x rsync"
