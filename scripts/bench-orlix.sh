#!/usr/bin/env bash
# Whole-program benchmark: the built orlix on the 12-megapixel mosaic with the named form's
# default run (-outFlags 32, vanishing points) and with every output (-outFlags 63), each run
# alone on a fresh output directory. Prints the per-stage times of its [TIMING] lines, the wall
# and CPU time, the peak memory and the page faults (GNU time -v).
# Usage: scripts/bench-orlix.sh [path/to/orlix] [photo]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
orlix=${1:-$root/build/bench/examples/edgedetection/orlix}
photo=${2:-$root/bench/data/mosaic-12mp.jpg}
[[ -x "$orlix" ]] || { echo "no program at $orlix (build it first)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (package time)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/in"
cp "$photo" "$tmp/in/"
name=$(basename "$photo")

echo
echo "Whole program on $name"
printf '| %-10s | %-90s | %8s | %8s | %9s | %12s | %12s |\n' outFlags "stages ([TIMING], seconds)" "wall s" "CPU s" "peak MB" "minor faults" "major faults"
printf '|%s|%s|%s|%s|%s|%s|%s|\n' "------------" "$(printf -- '-%.0s' {1..92})" "----------" "----------" \
  "-----------" "--------------" "--------------"
for flags in 32 63; do
  out="$tmp/out-$flags"
  /usr/bin/time -v -o "$tmp/time-$flags" "$orlix" -indir "$tmp/in" -infile "$name" -outdir "$out" \
    -outFlags "$flags" >"$tmp/log-$flags"
  # "[TIMING] Found  1234 edgels in  0.123 s." -> "edgels 0.123"
  stages=$(grep '^\[TIMING\]' "$tmp/log-$flags" | sed -E \
    -e 's/^\[TIMING\] Found +[0-9]+ (.*) in +([0-9.]+) s\.$/\1 \2/' \
    -e 's/^\[TIMING\] Took +([0-9.]+) s to break curves\.$/break \1/' \
    -e 's/^\[TIMING\] Found bitangent with ratio [0-9.]+ in +([0-9.]+) s\.$/bitangent \1/' \
    -e 's/vanishing points/VP/' | paste -sd ',' | sed 's/,/, /g')
  field() { grep -F "$1" "$tmp/time-$flags" | sed 's/.*: //'; }
  wall=$(field "Elapsed (wall clock)")
  cpu=$(awk -v u="$(field "User time")" -v s="$(field "System time")" 'BEGIN { printf "%.2f", u + s }')
  wall_s=$(awk -v w="$wall" 'BEGIN { n = split(w, p, ":"); t = 0; for (i = 1; i <= n; ++i) t = t * 60 + p[i]; printf "%.2f", t }')
  peak=$(awk -v k="$(field "Maximum resident set size")" 'BEGIN { printf "%.0f", k / 1024 }')
  printf '| %-10s | %-90s | %8s | %8s | %9s | %12s | %12s |\n' "$flags" "$stages" "$wall_s" "$cpu" "$peak" \
    "$(field "Minor (reclaiming a frame) page faults")" "$(field "Major (requiring I/O) page faults")"
done
echo "(stage times are wall time as the program prints them; the machine's load adds to them)"
