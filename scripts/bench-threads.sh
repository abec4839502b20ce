#!/usr/bin/env bash
# Threads benchmark: the built orlix on a batch of 20 photographs (five copies of each sample of
# examples/data) and on the 12-megapixel mosaic, with one thread, two and every core
# (-threads 1, 2, 0), all outputs on (-outFlags 63). Prints wall time, the speed-up over one
# thread and the peak memory of each run, and the ceiling two cores give: two separate
# one-thread runs at the same time. The runs follow each other on whatever else the
# machine is doing: each setting runs ROUNDS times (default 3), the settings taking turns, and
# the least wall time of each is shown. Compare ratios taken in one run of this script.
# Usage: scripts/bench-threads.sh [path/to/orlix]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
orlix=${1:-$root/build/bench/examples/edgedetection/orlix}
[[ -x "$orlix" ]] || { echo "no program at $orlix (build it first)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (package time)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/batch" "$tmp/mosaic"
for copy in 1 2 3 4 5; do
  for photo in "$root"/examples/data/*.jpg "$root"/examples/data/*.png; do
    cp "$photo" "$tmp/batch/c${copy}_$(basename "$photo")"
  done
done
cp "$root/bench/data/mosaic-12mp.jpg" "$tmp/mosaic/"
cores=$(nproc)

echo
echo "Threads: -outFlags 63, $cores usable cores, least wall time of ${ROUNDS:-3} rounds (ratios from one run; the machine's load adds to them)"
printf '| %-26s | %-8s | %8s | %8s | %8s |\n' input threads "wall s" speed-up "peak MB"
printf '|%s|%s|%s|%s|%s|\n' "----------------------------" "----------" "----------" "----------" "----------"
rounds=${ROUNDS:-3}
# Least of the values so far: "least OLD NEW".
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
for input in batch mosaic; do
  count=$(ls "$tmp/$input" | wc -l)
  declare -A wall=() peak=()
  pair=""
  for ((round = 0; round < rounds; ++round)); do
    for threads in 1 2 0; do
      /usr/bin/time -f '%e %M' -o "$tmp/time" "$orlix" -indir "$tmp/$input" -infile '*.*g' \
        -outdir "$tmp/out" -outFlags 63 -threads "$threads" >/dev/null || true
      read -r w m <"$tmp/time"
      wall[$threads]=$(least "${wall[$threads]:-}" "$w")
      peak[$threads]=$m
      rm -rf "$tmp/out"
    done
    # The machine's own ceiling: two single-thread runs of the same input at once, each on its
    # own core. They share nothing but the machine (caches, memory bandwidth, the host's other
    # tenants), so twice the one-thread time over their wall time bounds what two threads can
    # reach on this input here.
    start=$(date +%s.%N)
    "$orlix" -indir "$tmp/$input" -infile '*.*g' -outdir "$tmp/outA" -outFlags 63 -threads 1 >/dev/null &
    "$orlix" -indir "$tmp/$input" -infile '*.*g' -outdir "$tmp/outB" -outFlags 63 -threads 1 >/dev/null || true
    wait || true
    pair=$(least "$pair" "$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')")
    rm -rf "$tmp/outA" "$tmp/outB"
  done
  one=${wall[1]}
  for threads in 1 2 0; do
    label=$threads; [[ $threads == 0 ]] && label="0 (all)"
    printf '| %-26s | %-8s | %8.2f | %7.2fx | %8.0f |\n' "$input ($count photos)" "$label" "${wall[$threads]}" \
      "$(awk -v a="$one" -v b="${wall[$threads]}" 'BEGIN { print a / b }')" \
      "$(awk -v k="${peak[$threads]}" 'BEGIN { print k / 1024 }')"
  done
  printf '| %-26s | %-8s | %8.2f | %7.2fx | %8s |\n' "$input, 2 runs at once" "1 each" "$pair" \
    "$(awk -v a="$one" -v b="$pair" 'BEGIN { print 2 * a / b }')" "-"
  unset wall peak
done
echo "(\"2 runs at once\": two separate one-thread runs side by side; their speed-up is twice the work"
echo " over the time, the most two cores of this machine give this work whatever the threading)"
