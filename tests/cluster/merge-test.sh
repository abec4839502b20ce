#!/usr/bin/env bash
# scripts/orlix-slurm.sh's task and merge steps without a cluster: the tasks run with the
# array variables Slurm would set, then the merge reads their folders. Checks the summary's
# rows for processed images, an image that cannot be loaded, a stage failure, refused
# parameters, a task that never ran and a task killed in the middle of an image.
#
#   tests/cluster/merge-test.sh ORLIX
set -uo pipefail

orlix=$(realpath "${1:?usage: merge-test.sh ORLIX}")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
script="$root/scripts/orlix-slurm.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0
failed=0

expect_equal() {
  local what=$1 actual=$2 expected=$3
  if [[ "$actual" == "$expected" ]]; then
    ((++passed))
  else
    ((++failed))
    printf 'FAILED: %s\n--- got\n%s\n--- expected\n%s\n' "$what" "$actual" "$expected" >&2
  fi
}

# Runs array task K of N as Slurm would.
task() {
  local k=$1 n=$2 out=$3
  shift 3
  mkdir -p "$out/shard-$k"
  SLURM_ARRAY_TASK_ID=$k SLURM_ARRAY_TASK_COUNT=$n bash "$script" --task "$tmp/in" "$out" "$orlix" "$@" \
    >/dev/null 2>&1
}

# The summary's first four columns, and "counts" where edgels, curves and lines are numbers.
rows() {
  tail -n +2 "$1/summary.tsv" |
    awk -F '\t' '{ counts = ($5 ~ /^[0-9]+$/ && $6 ~ /^[0-9]+$/ && $7 ~ /^[0-9]+$/) ? "counts" : "-"
                   print $1 "|" $2 "|" $3 "|" $4 "|" counts "|" $10 }'
}

mkdir -p "$tmp/in"
cp "$root/examples/data/pic1.png" "$tmp/in/a.png"
head -c 100 "$root/examples/data/box.png" >"$tmp/in/b.png"
cp "$root/examples/data/pic1.png" "$tmp/in/c.png"

# Three images in two slices (a; b, c); b cannot be loaded, and its message has no line end.
task 0 2 "$tmp/run" -outFlags 7
task 1 2 "$tmp/run" -outFlags 7
bash "$script" --merge "$tmp/run" 2 >"$tmp/merge.txt"
expect_equal "merge status with a failed image" "$?" 1
expect_equal "loaded and failed images" "$(rows "$tmp/run")" \
  "a.png|0|ok||counts|
b.png|1|failed|could not load the image|-|
c.png|1|ok||counts|"
expect_equal "merge log" "$(<"$tmp/merge.txt")" \
  "summary: 3 images, 1 failed; 2 tasks, 0 did not finish their batch: $tmp/run/summary.tsv"
expect_equal "header" "$(head -n 1 "$tmp/run/summary.tsv")" \
  "$(printf 'image\ttask\tstatus\tmessage\tedgels\tcurves\tlines\tellipses\tvanishing_points\tsilhouette_edges')"

# A stage that fails on every image; the silhouette count.
task 0 1 "$tmp/stage" -steerableFilterScale 0.5
bash "$script" --merge "$tmp/stage" 1 >/dev/null
expect_equal "stage failures" "$(rows "$tmp/stage")" \
  "a.png|0|failed|edgels failed: 0x80070057|-|
b.png|0|failed|could not load the image|-|
c.png|0|failed|edgels failed: 0x80070057|-|"
task 0 1 "$tmp/silhouette" -silhouette 1 -infile a.png
bash "$script" --merge "$tmp/silhouette" 1 >/dev/null
expect_equal "merge status when all is well" "$?" 0
expect_equal "silhouette edges" "$(rows "$tmp/silhouette" | sed 's/|[0-9][0-9]*$/|N/')" "a.png|0|ok||-|N"

# Refused parameters; a task that never ran; a task killed while it processed its second image.
task 0 3 "$tmp/bad" -max_dist nan
mkdir -p "$tmp/bad/shard-1" "$tmp/bad/shard-2"
printf 'Processing image = 1, b.png\n[TIMING] Found    12 edgels in     0.010 s.\nProcessing image = 2, c.png\n[TIMING] Found    34 edgels in     0.010 s.\n' \
  >"$tmp/bad/shard-2/orlix.out"
: >"$tmp/bad/shard-2/orlix.err"
echo 137 >"$tmp/bad/shard-2/exit-status"
bash "$script" --merge "$tmp/bad" 3 >"$tmp/merge.txt"
expect_equal "merge status with failed tasks" "$?" 1
expect_equal "failed tasks" "$(tail -n +2 "$tmp/bad/summary.tsv" | cut -f1-5)" \
  "$(printf '%s\n' \
    $'-\t0\tfailed\torlix ended with status 2: Error: -max_dist nan refused: not a number\t' \
    $'-\t1\tfailed\tthe task did not finish (see shard-1/slurm.log)\t' \
    $'b.png\t2\tok\t\t12' \
    $'c.png\t2\tfailed\tthe task ended while processing it (exit status 137)\t34')"
expect_equal "merge log with failed tasks" "$(<"$tmp/merge.txt")" \
  "summary: 2 images, 1 failed; 3 tasks, 2 did not finish their batch: $tmp/bad/summary.tsv"

# The submission refuses what it sets itself and an output folder with earlier results.
bash "$script" -n 2 -p "$orlix" "$tmp/in" "$tmp/x" -shard 0/2 2>/dev/null
expect_equal "refuses -shard" "$?" 2
bash "$script" -n 0 -p "$orlix" "$tmp/in" "$tmp/x" 2>/dev/null
expect_equal "refuses 0 tasks" "$?" 2
bash "$script" -n 2 -p "$orlix" "$tmp/in" "$tmp/run" 2>/dev/null
expect_equal "refuses a folder with earlier results" "$?" 2

echo "merge-test: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
