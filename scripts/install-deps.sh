#!/usr/bin/env bash
# Installs every package the build, the tests and the benchmarks need. Idempotent: when
# everything is present it prints nothing and touches nothing. With --bench it also installs the
# benchmark-only packages of `make bench`: OpenCV (the peers of its summary table; never a
# dependency of the library or the tests) and GNU time (peak memory, page faults). With
# --cluster it also installs Slurm and munge for `make test-cluster` (a one-machine cluster).
# chromium renders the run report (index.html) headless in the end-to-end tests; the test is
# skipped where it is missing.
# With --fuzz it also installs clang and its libFuzzer runtime for `make fuzz`.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config make clang-format-14
  libhwy-dev libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libjpeg62-turbo-dev libtiff-dev libgif-dev libexiv2-dev
  libeigen3-dev
  pybind11-dev python3-dev python3-numpy python3-pytest
  chromium
)
case "${1:-}" in
  --bench) packages+=(libopencv-dev time) ;;
  --cluster) packages+=(slurm-wlm munge) ;;
  --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
