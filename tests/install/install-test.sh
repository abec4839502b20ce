#!/usr/bin/env bash
# The installed kx package, used the way another project uses it.
#
#   install-test.sh stage   BUILD_DIR PREFIX        cmake --install of the current build
#   install-test.sh headers PREFIX INTERNAL...      no internal header installed; each header
#                                                   compiles alone from PREFIX/include
#   install-test.sh cmake   PREFIX WORK PHOTO       find_package(kx) consumer: configure, build, run
#   install-test.sh pkgconfig PREFIX WORK PHOTO     the same consumer, g++ and pkg-config only
#
# Environment: KX_CXX (compiler), KX_GENERATOR, KX_LAUNCHER (compiler launcher, may be empty),
# KX_SANITIZE (the sanitizers the libraries were built with, may be empty), KX_VERSION.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
mode=$1
shift
cxx=${KX_CXX:-c++}
sanitize_flags=()
if [[ -n "${KX_SANITIZE:-}" ]]; then
  # Libraries built with sanitizers need their run-time libraries in the final link.
  sanitize_flags=(-fsanitize="$KX_SANITIZE" -fno-omit-frame-pointer)
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The consumer's output must name the installed version and a positive edgel count.
check_consumer_output() {
  local out=$1
  echo "$out"
  [[ "$out" == "kx ${KX_VERSION}: "* ]] || fail "unexpected output: $out"
  [[ "$out" =~ ,\ ([0-9]+)\ edgels$ ]] || fail "no edgel count in: $out"
  ((BASH_REMATCH[1] > 0)) || fail "no edgels found"
}

case "$mode" in
stage)
  build=$1 prefix=$2
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  echo "installed into $prefix"
  ;;

headers)
  prefix=$1
  shift
  inc=$prefix/include
  [[ -d $inc/kx ]] || fail "no $inc/kx"
  # Everything under include/ is ours and under kx/.
  stray=$(find "$inc" -mindepth 1 -maxdepth 1 ! -name kx)
  [[ -z "$stray" ]] || fail "outside include/kx: $stray"
  for h in "$@"; do
    [[ ! -e $inc/kx/$h ]] || fail "internal header installed: kx/$h"
  done
  leaked=$(find "$inc" -name '*_rows.h' -o -name '*_internal.h' -o -name '*_kernels.h')
  [[ -z "$leaked" ]] || fail "internal headers installed: $leaked"
  # Highway and the codec libraries are private: no installed header may need them.
  private=$(grep -rlE '#include [<"](hwy/|png\.h|jpeglib\.h|tiffio\.h|gif_lib\.h|exiv2/)' "$inc" || true)
  [[ -z "$private" ]] || fail "headers including private dependencies: $private"
  mapfile -t headers < <(cd "$inc" && find kx -name '*.h' | sort)
  ((${#headers[@]} > 0)) || fail "no headers installed"
  export cxx inc
  printf '%s\n' "${headers[@]}" | xargs -P 2 -I{} bash -c \
    'echo "#include <{}>" | "$cxx" -std=c++20 -Wall -Wextra -fsyntax-only -I"$inc" -x c++ - \
       || { echo "FAIL: <{}> does not compile on its own" >&2; exit 1; }' ||
    fail "some headers do not compile on their own"
  echo "${#headers[@]} headers installed, each compiles on its own; $# internal headers left out"
  ;;

cmake)
  prefix=$1 work=$2 photo=$3
  build=$work/cmake-consumer
  rm -rf "$build"
  args=(-S "$here/consumer" -B "$build" -G "${KX_GENERATOR:-Ninja}" -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" -DKX_EXPECTED_VERSION="$KX_VERSION")
  if [[ -n "${KX_LAUNCHER:-}" ]]; then args+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$KX_LAUNCHER"); fi
  if ((${#sanitize_flags[@]})); then
    args+=(-DCMAKE_CXX_FLAGS="${sanitize_flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${sanitize_flags[*]}")
  fi
  cmake "${args[@]}" >"$work/cmake-configure.log" 2>&1 || { cat "$work/cmake-configure.log"; fail "configure"; }
  found=$(sed -n 's/^kx_DIR:PATH=//p' "$build/CMakeCache.txt")
  [[ "$found" == "$prefix/"* ]] || fail "found kx in $found, not under $prefix"
  cmake --build "$build" >"$work/cmake-build.log" 2>&1 || { cat "$work/cmake-build.log"; fail "build"; }
  "$build/kx_core_only" || fail "kx_core_only"
  out=$("$build/kx_consumer" "$photo") || fail "kx_consumer ended with status $?"
  check_consumer_output "$out"
  ;;

pkgconfig)
  prefix=$1 work=$2 photo=$3
  pc=$(find "$prefix" -name kx.pc)
  [[ -n "$pc" ]] || fail "no kx.pc under $prefix"
  export PKG_CONFIG_PATH
  PKG_CONFIG_PATH=$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
  version=$(pkg-config --modversion kx)
  [[ "$version" == "$KX_VERSION" ]] || fail "kx.pc says version $version"
  # Shared libraries are found at run time through the rpath; static ones need none.
  libdir=$(pkg-config --variable=libdir kx)
  read -ra flags <<<"$(pkg-config --cflags --libs --static kx)"
  echo "$cxx $here/consumer/main.cpp ${flags[*]}"
  ${KX_LAUNCHER:+"$KX_LAUNCHER"} "$cxx" "${sanitize_flags[@]}" "$here/consumer/main.cpp" -o "$work/pkgconfig-consumer" "${flags[@]}" \
    -Wl,-rpath,"$libdir" || fail "build"
  out=$("$work/pkgconfig-consumer" "$photo") || fail "the consumer ended with status $?"
  check_consumer_output "$out"
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
