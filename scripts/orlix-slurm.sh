#!/usr/bin/env bash
# Runs orlix over a folder on a Slurm cluster: one job array with one task per slice of the
# input list (orlix -shard K/N), then a job that starts when every task has ended (whether it
# failed or not) and writes OUTDIR/summary.tsv.
#
#   scripts/orlix-slurm.sh [-n TASKS] [-p ORLIX] [-s SBATCH_OPTION]... INDIR OUTDIR [-name value ...]
#
#   -n TASKS   number of array tasks, slices of the input list (default 4)
#   -p ORLIX   the orlix program (default: $ORLIX, else build/release/examples/edgedetection/orlix
#              of this checkout); it must be reachable by that path on the compute nodes
#   -s OPTION  one more option for both sbatch calls (repeatable), e.g. -s --partition=batch
#   after OUTDIR, orlix parameters passed on to every task (-outFlags 63, -params FILE, ...)
#
# Task K writes into OUTDIR/shard-K: orlix's files, its console output (orlix.out, orlix.err),
# its exit status (exit-status) and Slurm's log (slurm.log). No two tasks write the same file.
# The merge job writes OUTDIR/summary.tsv and OUTDIR/merge.log. INDIR and OUTDIR must be on a
# file system the compute nodes share. Prints the two job ids ("array <id>", "merge <id>").
#
# Internal modes, run by the jobs themselves (the merge may be run again by hand):
#   orlix-slurm.sh --task INDIR OUTDIR ORLIX [-name value ...]
#   orlix-slurm.sh --merge OUTDIR TASKS
set -uo pipefail

usage() {
  sed -n '6,13p' "$0" >&2 2>/dev/null ||
    echo "usage: orlix-slurm.sh [-n TASKS] [-p ORLIX] [-s SBATCH_OPTION]... INDIR OUTDIR [-name value ...]" >&2
  exit 2
}

# One array task: its slice of the input list into its own folder.
run_task() {
  [[ $# -ge 3 ]] || usage
  local indir=$1 outdir=$2 orlix=$3
  shift 3
  local k=${SLURM_ARRAY_TASK_ID:?not an array task} n=${SLURM_ARRAY_TASK_COUNT:?not an array task}
  local dir="$outdir/shard-$k"
  mkdir -p "$dir" || exit 1
  rm -f "$dir/exit-status"
  "$orlix" -indir "$indir" -outdir "$dir" -shard "$k/$n" "$@" >"$dir/orlix.out" 2>"$dir/orlix.err"
  local status=$?
  echo "$status" >"$dir/exit-status"
  exit "$status"
}

# Reads one task's console output and writes a summary row per image it took:
# image, task, status, message, then the counts the "[TIMING] " lines report.
summarize_task() {
  local dir=$1 k=$2 status=$3
  # "Error in loading image PATH" has no line end: the next "Processing image" line follows on
  # the same line, so it is split off first.
  sed 's/\(.\)Processing image = /\1\nProcessing image = /g' "$dir/orlix.out" 2>/dev/null |
    awk -v task="$k" -v status="$status" -v errfile="$dir/orlix.err" '
      BEGIN {
        FS = "\n"; OFS = "\t"; count = 0
        # Stage failures go to standard error with the image path: "Error: STAGE failed on
        # PATH: 0xCODE". The image is the last component of the path.
        while ((getline line < errfile) > 0) {
          if (line !~ /^Error: .* failed on .*: 0x[0-9A-F]+$/) continue
          path = line; sub(/^Error: .* failed on /, "", path); sub(/: 0x[0-9A-F]+$/, "", path)
          name = path; sub(/.*\//, "", name)
          message = line; sub(/^Error: /, "", message); sub(/ on .*: /, ": ", message)
          stageError[name] = message
        }
      }
      function flush() {
        if (image == "") return
        if (failure == "" && (image in stageError)) failure = stageError[image]
        print image, task, failure == "" ? "ok" : "failed", failure, c["edgels"], c["curves"], \
              c["lines"], c["ellipses"], c["vanishing points"], c["silhouette"]
        image = ""
      }
      /^Processing image = [0-9]+, / {
        flush()
        image = $0; sub(/^Processing image = [0-9]+, /, "", image)
        failure = ""; delete c; last = image; ++count
        next
      }
      image == "" { next }
      /^Error in loading image / { failure = "could not load the image"; next }
      /^Error/ { if (failure == "") failure = $0; next }
      /^\[TIMING\] Found +[0-9]+ / {
        n = $0; sub(/^\[TIMING\] Found +/, "", n); what = n; sub(/ .*/, "", n)
        sub(/^[0-9]+ /, "", what); sub(/ in .*/, "", what)
        c[what] = n
        next
      }
      /^\[TIMING\] Found (closed|open) silhouette with [0-9]+ edges/ {
        n = $0; sub(/.* with /, "", n); sub(/ .*/, "", n); c["silhouette"] = n
        next
      }
      END {
        # A task that died (a signal, a time limit) leaves its last image unfinished.
        if (status != 0 && status != 1 && image != "" && failure == "")
          failure = "the task ended while processing it (exit status " status ")"
        flush()
        print count > "/dev/stderr"
      }'
}

# The merge job: OUTDIR/summary.tsv from every task's folder. Exit status 0 when every task
# finished and every image was processed, else 1.
run_merge() {
  [[ $# -eq 2 ]] || usage
  local outdir=$1 tasks=$2
  local summary="$outdir/summary.tsv" rows images=0 failed=0 unfinished=0
  rows=$(mktemp) || exit 1
  local k dir status taken message
  for ((k = 0; k < tasks; ++k)); do
    dir="$outdir/shard-$k"
    if [[ ! -s "$dir/exit-status" ]]; then
      # Never started, cancelled or killed before orlix ended: its images are unknown here.
      printf -- '-\t%d\tfailed\tthe task did not finish (see shard-%d/slurm.log)\t\t\t\t\t\t\n' \
        "$k" "$k" >>"$rows"
      ((++unfinished))
      continue
    fi
    status=$(<"$dir/exit-status")
    taken=$(summarize_task "$dir" "$k" "$status" 2>&1 >>"$rows")
    if [[ "$status" != 0 && "$taken" == 0 ]]; then
      # Ended before its batch: refused parameters, no input, a folder it could not make.
      message=$(grep -m1 -v '^Note: ' "$dir/orlix.err")
      [[ -n "$message" ]] || message=$(grep -v '^\[TIMING\]' "$dir/orlix.out" | tail -n 1)
      message=${message//$'\t'/ }
      printf -- '-\t%d\tfailed\torlix ended with status %s%s\t\t\t\t\t\t\n' \
        "$k" "$status" "${message:+: $message}" >>"$rows"
      ((++unfinished))
    fi
  done
  {
    printf 'image\ttask\tstatus\tmessage\tedgels\tcurves\tlines\tellipses\tvanishing_points\tsilhouette_edges\n'
    LC_ALL=C sort -t $'\t' -k1,1 -k2,2n "$rows"
  } >"$summary.tmp" && mv "$summary.tmp" "$summary"
  images=$(awk -F '\t' '$1 != "-"' "$rows" | wc -l)
  failed=$(awk -F '\t' '$1 != "-" && $3 != "ok"' "$rows" | wc -l)
  rm -f "$rows"
  echo "summary: $images images, $failed failed; $tasks tasks, $unfinished did not finish their batch: $summary"
  [[ $failed -eq 0 && $unfinished -eq 0 ]]
}

submit() {
  local tasks=4 orlix=${ORLIX:-} sbatch_options=()
  local opt
  while getopts "n:p:s:h" opt; do
    case $opt in
      n) tasks=$OPTARG ;;
      p) orlix=$OPTARG ;;
      s) sbatch_options+=("$OPTARG") ;;
      *) usage ;;
    esac
  done
  shift $((OPTIND - 1))
  [[ $# -ge 2 ]] || usage
  local indir=$1 outdir=$2
  shift 2
  if ! [[ "$tasks" =~ ^[0-9]+$ ]] || ((10#$tasks < 1)); then
    echo "orlix-slurm.sh: -n must be a whole number of at least 1, not '$tasks'" >&2
    exit 2
  fi
  tasks=$((10#$tasks))
  local arg
  for arg in "$@"; do
    case $arg in
      -indir | -outdir | -shard)
        echo "orlix-slurm.sh: $arg is set by this script (INDIR, OUTDIR and one slice per task)" >&2
        exit 2
        ;;
    esac
  done
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  [[ -n "$orlix" ]] || orlix="$here/../build/release/examples/edgedetection/orlix"
  if [[ ! -x "$orlix" ]]; then
    echo "orlix-slurm.sh: no orlix program at $orlix (build it, or give -p)" >&2
    exit 2
  fi
  if [[ ! -d "$indir" ]]; then
    echo "orlix-slurm.sh: no input folder $indir" >&2
    exit 2
  fi
  # Absolute paths: the jobs may start in another working directory.
  orlix=$(realpath "$orlix") && indir=$(realpath "$indir") || exit 2
  mkdir -p "$outdir" && outdir=$(realpath "$outdir") || exit 2
  # Results of an earlier split would be mixed into this one's summary.
  if compgen -G "$outdir/shard-*" >/dev/null || [[ -e "$outdir/summary.tsv" ]]; then
    echo "orlix-slurm.sh: $outdir holds the results of an earlier run (shard-*, summary.tsv): remove them or choose another folder" >&2
    exit 2
  fi
  local k
  # Slurm opens each task's log before the task runs, so its folder must exist.
  for ((k = 0; k < tasks; ++k)); do mkdir -p "$outdir/shard-$k" || exit 1; done

  local self="$here/$(basename "${BASH_SOURCE[0]}")" array merge
  array=$(sbatch --parsable "${sbatch_options[@]}" --job-name=orlix --array="0-$((tasks - 1))" \
    --output="$outdir/shard-%a/slurm.log" "$self" --task "$indir" "$outdir" "$orlix" "$@") || exit 1
  array=${array%%;*}
  merge=$(sbatch --parsable "${sbatch_options[@]}" --job-name=orlix-merge \
    --dependency="afterany:$array" --output="$outdir/merge.log" \
    "$self" --merge "$outdir" "$tasks") || exit 1
  merge=${merge%%;*}
  echo "array $array"
  echo "merge $merge"
}

case ${1:-} in
  --task) shift; run_task "$@" ;;
  --merge) shift; run_merge "$@" ;;
  *) submit "$@" ;;
esac
