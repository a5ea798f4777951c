#!/usr/bin/env bash
# Builds the Debian packages into OUT_DIR: libvelmoraN (the shared library), libvelmora-dev
# (headers, static library, CMake package, pkg-config), libvelmora-doc (the API reference), velmora (the
# command) and velmora-service (the service, its systemd unit, user, state folder, example
# configuration). A Release build in build-package/ (VELMORA_PACKAGE_BUILD_DIR), installed
# under /usr by CPack.
#   scripts/package.sh OUT_DIR
#   sudo apt install ./OUT_DIR/*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -ne 1 ]]; then
  echo "usage: scripts/package.sh OUT_DIR" >&2
  exit 2
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)
build=${VELMORA_PACKAGE_BUILD_DIR:-build-package}
mkdir -p "$build"

# scdoc: the manual pages; doxygen: the reference; dpkg-dev: the packages' library dependencies.
VELMORA_EXTRA_PACKAGES="scdoc doxygen dpkg-dev file" scripts/bootstrap.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_SHARED_LIBS=ON -DVELMORA_INSTALL_STATIC=ON -DVELMORA_DEB_PACKAGING=ON -DVELMORA_WERROR=ON -DVELMORA_BUILD_TESTS=OFF \
  -DVELMORA_BUILD_BENCH=OFF -DVELMORA_BUILD_EXAMPLES=OFF >"$build/package-configure.log" 2>&1 ||
  { cat "$build/package-configure.log" >&2; exit 1; }
# The reference fails on any Doxygen warning; the packages would otherwise go without it.
cmake --build "$build" -j"$(nproc)" --target all velmora_doc
staging=$build/cpack
rm -rf "$staging"
cpack --config "$build/CPackConfig.cmake" -B "$staging" >"$build/package-cpack.log" 2>&1 ||
  { cat "$build/package-cpack.log" >&2; exit 1; }
find "$staging" -maxdepth 1 -name '*.deb' -exec cp {} "$out/" \;
ls -1 "$out"/*.deb
