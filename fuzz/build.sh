#!/usr/bin/env bash
# Builds the decoder fuzz target (not part of the normal build) and, with "run", runs
# it: fuzz/build.sh [run [seconds]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src="$here/../src"
out="${FUZZBUILD:-$here/../build-fuzz}"
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" "$here/MarshalFuzz.cpp" "$src/remote/Marshal.cpp" "$src/remote/Remote.cpp" "$src/remote/Lwt.cpp" \
  "$src/startup/Util.cpp" -o "$out/MarshalFuzz"
# Seeds: encodings of a few real values.
clang++ -std=c++20 -O1 -I"$src" "$here/MarshalSeeds.cpp" "$src/remote/Marshal.cpp" "$src/startup/Util.cpp" \
  -o "$out/MarshalSeeds"
"$out/MarshalSeeds" "$out/corpus"
if [ "${1:-}" = run ]; then
  secs=${2:-600}
  "$out/MarshalFuzz" -max_total_time="$secs" -max_len=4096 -rss_limit_mb=2048 -print_final_stats=1 "$out/corpus"
fi
