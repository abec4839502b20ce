#!/usr/bin/env bash
# Rewrites digests.txt: the POSIX cksum (CRC and size) of every table the built program writes
# for the sample photographs of examples/data, with each detector, with and without curve
# breaking, all outputs on (-outFlags 63). photo_tables_test.cc runs the same commands and
# compares. Usage: tests/e2e/photos/refresh-digests.sh [path/to/orlix]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
orlix=${1:-$root/build/release/examples/edgedetection/orlix}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for photo in building.jpg board.jpg box.png pic1.png; do
  mkdir -p "$tmp/in-$photo"
  cp "$root/examples/data/$photo" "$tmp/in-$photo/"
  for cfg in "steerable 0 0" "steerable-broken 0 1" "dog 1 0" "dog-broken 1 1"; do
    read -r name dog broken <<<"$cfg"
    out="$tmp/$name-$photo"
    "$orlix" -indir "$tmp/in-$photo" -infile "$photo" -outdir "$out" -outFlags 63 -useDoG "$dog" \
      -breakCurves "$broken" >/dev/null
    for f in "$out"/text/*; do
      read -r crc size _ < <(cksum "$f")
      echo "$name/$photo/$(basename "$f") $crc $size"
    done
  done
done | LC_ALL=C sort >"$tmp/digests.txt"
mv "$tmp/digests.txt" "$here/digests.txt"
