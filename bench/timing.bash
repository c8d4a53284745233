# Timing helpers shared by the whole-run benchmark scripts (sourced, not run).
#   seconds CMD...        runs CMD (output discarded), prints its wall time in seconds
#   ratio A B             A / B with two decimals
#   verdict RATIO LIMIT   "OK" when RATIO <= LIMIT, else "MISSED"
#   peak_kib FILE         the peak resident set of a `/usr/bin/time -v -o FILE` run, in KiB
#   per_entry KIB N       bytes per entry of KIB kibibytes over N entries
#   median T...           the median of the times given
#   machine_load          the load line of uptime, to print next to the figures

seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

verdict() { awk -v r="$1" -v l="$2" 'BEGIN { print (r <= l ? "OK" : "MISSED") }'; }

peak_kib() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }

per_entry() { awk -v k="$1" -v n="$2" 'BEGIN { printf "%.0f", (n > 0 ? k * 1024 / n : 0) }'; }

median() {
  printf '%s\n' "$@" | sort -g | awk '{ t[NR] = $1 } END { printf "%.3f", (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2) }'
}

machine_load() { uptime | sed 's/.*load average/load average/'; }
