#!/usr/bin/env bash
# The builds users make, each from scratch in build-users/<variant>/: Velmora taken in by a
# project's add_subdirectory (library and tools, our warnings as errors; the examples are built and run by the tests), that
# project's own target checked to have received no warning flag of ours, then the build
# installed and used through find_package(velmora 1.0) and pkg-config by a project outside
# the tree, whose programs run against the installed velmora-service.
#
#   scripts/user-builds.sh                    gcc-static gcc-shared clang-static clang-shared, Release
#   scripts/user-builds.sh clang-shared       one of them
#   VELMORA_USER_BUILD_TYPE=Debug scripts/user-builds.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

VELMORA_EXTRA_PACKAGES="clang ccache" scripts/bootstrap.sh
# Static and shared builds of one compiler compile the same objects (position-independent and
# hidden either way); a cache of this run's own lets the second of them only link.
export CCACHE_DIR=$root/build-users/ccache CCACHE_NOHASHDIR=1 CCACHE_BASEDIR=$root
variants=("$@")
((${#variants[@]})) || variants=(gcc-static gcc-shared clang-static clang-shared)
type=${VELMORA_USER_BUILD_TYPE:-Release}

build_variant() {
  local variant=$1 cxx shared
  case $variant in
    gcc-*) cxx=g++ ;;
    clang-*) cxx=clang++ ;;
    *) echo "user-builds: unknown variant $variant" >&2; return 2 ;;
  esac
  case $variant in
    *-static) shared=OFF ;;
    *-shared) shared=ON ;;
    *) echo "user-builds: unknown variant $variant" >&2; return 2 ;;
  esac
  local work=$root/build-users/$variant-$type
  rm -rf "$work"
  mkdir -p "$work"
  echo "user-builds: $variant $type: add_subdirectory build" >&2
  cmake -S tests/e2e/subdir_consumer -B "$work/subdir" -DVELMORA_SOURCE_DIR="$root" \
    -DCMAKE_BUILD_TYPE="$type" -DCMAKE_CXX_COMPILER="$cxx" -DBUILD_SHARED_LIBS="$shared" \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DVELMORA_BUILD_TOOLS=ON -DVELMORA_WERROR=ON >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log" >&2; return 1; }
  cmake --build "$work/subdir" -j"$(nproc)" >"$work/build.log" 2>&1 || { tail -n 80 "$work/build.log" >&2; return 1; }

  # The consuming project's own target gets no flag of ours (warnings, -Werror, sanitizers).
  local flags=$work/subdir/CMakeFiles/consumer.dir/flags.make
  if grep -E '^CXX_FLAGS' "$flags" | grep -qE -- '-W|-fsanitize|-fvisibility'; then
    echo "user-builds: a flag of ours reached the consumer's target:" >&2
    grep -E '^CXX_FLAGS' "$flags" >&2
    return 1
  fi
  "$work/subdir/consumer" >/dev/null

  if [[ $shared == ON ]]; then
    local so
    so=$(find "$work/subdir/velmora" -maxdepth 1 -name 'libvelmora.so.*.*' | head -n 1)
    local soname
    soname=$(readelf -d "$so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
    [[ $soname == libvelmora.so.1 ]] || { echo "user-builds: SONAME is '$soname', not libvelmora.so.1" >&2; return 1; }
    # Only the public API is exported: no function, object, type information or virtual
    # table of the library's inside, nor of the libraries it is built on. (Standard library
    # templates instantiated on inner types are the standard library's weak symbols.)
    local leaked
    leaked=$(nm -DC --defined-only "$so" | cut -d' ' -f3- |
      grep -E '^((typeinfo|typeinfo name|vtable|VTT) for )?(velmora::(detail|wire)|curl|Curl|utf8proc)' || true)
    if [[ -n $leaked ]]; then
      echo "user-builds: $so exports internals:" >&2
      echo "$leaked" | head -n 20 >&2
      return 1
    fi
  fi

  echo "user-builds: $variant $type: installed package" >&2
  bash tests/e2e/install_consumer.sh "$work/subdir" tests/e2e/consumer "$work/install" cmake "$cxx" "" "" \
    "velmora velmora-service" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; return 1; }
  echo "user-builds: $variant $type: ok" >&2
}

rm -rf build-users/ccache
for v in "${variants[@]}"; do build_variant "$v"; done
ccache --show-stats 2>/dev/null | grep -E 'Hits|Misses' >&2 || true
