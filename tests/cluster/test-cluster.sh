#!/usr/bin/env bash
# A one-machine Slurm cluster (munged, slurmctld, slurmd on localhost, everything in a
# temporary folder) runs scripts/orlix-slurm.sh over sample photographs plus one corrupt image
# with three array tasks, then checks:
#   - the merged summary lists every image exactly once, the corrupt one as failed with its
#     message and every other one as processed, with its counts;
#   - every task ended on its own (the corrupt image fails one task, the others finish);
#   - each task wrote exactly what `orlix -shard K/3` run directly writes.
# Every daemon it started is stopped when it ends, also on a failure or an interrupt.
#
#   tests/cluster/test-cluster.sh ORLIX
#
# Needs root (the daemons run as root) and the Debian packages slurm-wlm and munge
# (scripts/install-deps.sh --cluster). Takes well under a minute on an idle machine.
set -euo pipefail

orlix=$(realpath "${1:?usage: test-cluster.sh ORLIX}")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[[ -x "$orlix" ]] || { echo "test-cluster: no program at $orlix" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "test-cluster: must run as root (it starts munged, slurmctld, slurmd)" >&2; exit 1; }
for tool in munged munge unmunge slurmctld slurmd sbatch squeue sinfo scancel; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] ||
    { echo "test-cluster: $tool is missing (scripts/install-deps.sh --cluster)" >&2; exit 1; }
done

# Bounds, in seconds: the cluster coming up, and the jobs.
readonly START_TIMEOUT=60 JOB_TIMEOUT=300 TASKS=3
# The photographs' tables and overlays: edgels, curves, lines, ellipses, bitangents (with the
# angles table) and vanishing points.
readonly FLAGS=(-outFlags 63)

tmp=$(mktemp -d /tmp/orlix-cluster.XXXXXX)
chmod 755 "$tmp"
mkdir -p "$tmp"/{munge,state,spool,run,log}
chmod 700 "$tmp/munge"
export SLURM_CONF="$tmp/slurm.conf"
munge_socket="$tmp/munge/munge.socket"
jobs_submitted=()
passed=0
failed=0

# Stops a daemon by the pid in its pid file and waits (bounded) until it is gone.
stop_daemon() {
  local pidfile=$1 pid
  [[ -s "$pidfile" ]] || return 0
  pid=$(<"$pidfile")
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.2
  done
  kill -9 "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ ${#jobs_submitted[@]} -gt 0 ]]; then
    scancel "${jobs_submitted[@]}" 2>/dev/null || true
  fi
  stop_daemon "$tmp/run/slurmd.pid"
  stop_daemon "$tmp/run/slurmctld.pid"
  stop_daemon "$tmp/munge/munged.pid"
  if [[ $status -ne 0 ]]; then
    echo "test-cluster: failed; daemon logs:" >&2
    for log in "$tmp"/log/*.log "$tmp"/munge/munged.log; do
      [[ -f "$log" ]] && { echo "== $log" >&2; tail -n 20 "$log" >&2; }
    done
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

check() {
  local what=$1
  shift
  if "$@"; then
    ((++passed))
    echo "ok: $what"
  else
    ((++failed))
    echo "FAILED: $what" >&2
  fi
}

# A port nothing listens on, from `first` up.
free_port() {
  local port
  for ((port = $1; port < $1 + 500; ++port)); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# --- munge, with its own key and socket (a munged of the machine, if any, is left alone).
dd if=/dev/urandom of="$tmp/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$tmp/munge/munge.key"
/usr/sbin/munged --force --socket="$munge_socket" --key-file="$tmp/munge/munge.key" \
  --pid-file="$tmp/munge/munged.pid" --log-file="$tmp/munge/munged.log" \
  --seed-file="$tmp/munge/munged.seed" 2>/dev/null
munge -S "$munge_socket" -n | unmunge -S "$munge_socket" | grep -q 'STATUS: *Success' ||
  { echo "test-cluster: munge does not work" >&2; exit 1; }

# --- slurmctld and slurmd on this machine only.
host=$(hostname -s)
ctld_port=$(free_port 16817)
slurmd_port=$(free_port $((ctld_port + 1)))
memory=$(awk '/MemTotal/ { printf "%d", $2 / 1024 - 1000 }' /proc/meminfo)
cat >"$SLURM_CONF" <<EOF
ClusterName=orlixtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$munge_socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/run/slurmctld.pid
SlurmdPidFile=$tmp/run/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
ReturnToService=2
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=$memory State=UNKNOWN
PartitionName=debug Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
/usr/sbin/slurmctld -f "$SLURM_CONF"
/usr/sbin/slurmd -f "$SLURM_CONF"
deadline=$((SECONDS + START_TIMEOUT))
until sinfo -h -o '%t' 2>/dev/null | grep -qx 'idle'; do
  if ((SECONDS > deadline)); then
    echo "test-cluster: the node did not come up within $START_TIMEOUT s" >&2
    sinfo >&2 || true
    exit 1
  fi
  sleep 1
done
echo "cluster up: $host, slurmctld port $ctld_port, slurmd port $slurmd_port"

# --- The photographs: the sample PNGs, and a PNG cut short that cannot be decoded.
photos="$tmp/photos"
mkdir -p "$photos"
cp "$root"/examples/data/*.png "$root"/tests/cluster/data/*.png "$photos"/
head -c 300 "$root/tests/cluster/data/coins.png" >"$photos/broken.png"
mapfile -t images < <(cd "$photos" && ls -1 -- *.png | LC_ALL=C sort)
echo "${#images[@]} images: ${images[*]}"

# --- The run on the cluster.
out="$tmp/out"
started=$SECONDS
submitted=$(bash "$root/scripts/orlix-slurm.sh" -n "$TASKS" -p "$orlix" "$photos" "$out" "${FLAGS[@]}")
echo "$submitted"
array=$(awk '$1 == "array" { print $2 }' <<<"$submitted")
merge=$(awk '$1 == "merge" { print $2 }' <<<"$submitted")
jobs_submitted=("$array" "$merge")
deadline=$((SECONDS + JOB_TIMEOUT))
while [[ -n "$(squeue -h -j "$array,$merge" 2>/dev/null)" ]]; do
  if ((SECONDS > deadline)); then
    echo "test-cluster: the jobs did not end within $JOB_TIMEOUT s" >&2
    squeue >&2 || true
    exit 1
  fi
  sleep 1
done
echo "jobs ended after $((SECONDS - started)) s"
cat "$out/merge.log" || true
summary="$out/summary.tsv"
[[ -f "$summary" ]] || { echo "test-cluster: no summary.tsv" >&2; exit 1; }
echo "--- summary.tsv"
cat "$summary"
echo "---"

# --- Checks.
summary_images() { tail -n +2 "$summary" | cut -f1 | LC_ALL=C sort; }
check "the summary lists every image exactly once" \
  test "$(summary_images)" == "$(printf '%s\n' "${images[@]}")"
check "the corrupt image is reported as failed with its message" \
  test "$(awk -F '\t' '$1 == "broken.png" { print $3 ": " $4 }' "$summary")" == "failed: could not load the image"
check "every other image is processed, with its counts" \
  test -z "$(tail -n +2 "$summary" | awk -F '\t' '$1 != "broken.png" && ($3 != "ok" || $5 !~ /^[0-9]+$/ || $9 !~ /^[0-9]+$/)')"
broken_task=$(awk -F '\t' '$1 == "broken.png" { print $2 }' "$summary")
statuses=""
for ((k = 0; k < TASKS; ++k)); do
  statuses+="$k:$(cat "$out/shard-$k/exit-status" 2>/dev/null || echo none) "
done
expected_statuses=""
for ((k = 0; k < TASKS; ++k)); do
  expected_statuses+="$k:$([[ "$k" == "$broken_task" ]] && echo 1 || echo 0) "
done
check "every task finished; only the one with the corrupt image reports a failure ($statuses)" \
  test "$statuses" == "$expected_statuses"
check "the merge job reports the failure" grep -q '1 failed' "$out/merge.log"

same_as_direct() {
  local k=$1 direct="$tmp/direct-$1"
  "$orlix" -indir "$photos" -outdir "$direct" -shard "$k/$TASKS" "${FLAGS[@]}" >/dev/null 2>&1 || true
  diff -r -x orlix.out -x orlix.err -x exit-status -x slurm.log "$direct" "$out/shard-$k" >&2 &&
    [[ -n "$(ls "$direct/text")" ]]
}
for ((k = 0; k < TASKS; ++k)); do
  check "task $k wrote exactly what orlix -shard $k/$TASKS writes" same_as_direct "$k"
done

echo "test-cluster: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
