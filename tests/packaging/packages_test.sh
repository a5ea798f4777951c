#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh made: lintian reports no error; their
# files, extracted into a scratch root, are where the packages promise; the command and the
# service run from there; pkg-config and the CMake package say the project's version; the
# systemd unit passes systemd-analyze verify where that tool can run.
#   tests/packaging/packages_test.sh DEB_DIR VERSION
set -euo pipefail
cd "$(dirname "$0")/../.."
debs=$1
version=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "packages: $*" >&2; exit 1; }

shopt -s nullglob
files=("$debs"/*.deb)
((${#files[@]} >= 5)) || fail "expected 5 packages in $debs, found ${#files[@]}"

VELMORA_EXTRA_PACKAGES="lintian" scripts/bootstrap.sh
echo "packages: lintian" >&2
lintian --fail-on error --suppress-tags-from-file /dev/null "${files[@]}" ||
  fail "lintian reports errors"

for deb in "${files[@]}"; do
  dpkg-deb -x "$deb" "$root"
  name=$(dpkg-deb -f "$deb" Package)
  [[ $(dpkg-deb -f "$deb" Version) == "$version"-* ]] || fail "$name is not version $version"
  [[ -f $root/usr/share/doc/$name/copyright ]] || fail "$name has no copyright file"
done

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib=$root/usr/lib/$multiarch
for path in usr/bin/velmora usr/bin/velmora-service "usr/lib/$multiarch/libvelmora.so.${version%%.*}" \
    "usr/lib/$multiarch/libvelmora.so" "usr/lib/$multiarch/libvelmora.a" usr/include/velmora/velmora.hpp usr/include/velmora/version.hpp \
    "usr/lib/$multiarch/cmake/velmora/velmoraConfig.cmake" "usr/lib/$multiarch/pkgconfig/velmora.pc" \
    usr/share/man/man1/velmora.1.gz usr/share/man/man8/velmora-service.8.gz \
    usr/share/doc/velmora/html/index.html lib/systemd/system/velmora-service.service \
    usr/lib/sysusers.d/velmora-service.conf usr/lib/tmpfiles.d/velmora-service.conf \
    etc/velmora/velmora-service.conf usr/share/bash-completion/completions/velmora \
    usr/share/zsh/vendor-completions/_velmora usr/share/fish/vendor_completions.d/velmora.fish; do
  [[ -e $root/$path ]] || fail "/$path is in no package"
done

echo "packages: the installed programs" >&2
LD_LIBRARY_PATH=$lib "$root/usr/bin/velmora" --version
[[ $(LD_LIBRARY_PATH=$lib "$root/usr/bin/velmora" --version) == "velmora $version" ]] ||
  fail "velmora --version does not say $version"
# The library comes from the package, not from a build folder (no RPATH).
LD_LIBRARY_PATH=$lib ldd "$root/usr/bin/velmora" | grep -F "=> $lib/libvelmora.so" >/dev/null ||
  fail "velmora does not load the packaged libvelmora"
"$root/usr/bin/velmora-service" --help >/dev/null || fail "velmora-service --help failed"
[[ $("$root/usr/bin/velmora-service" --version) == "velmora-service $version" ]] ||
  fail "velmora-service --version does not say $version"
# The example configuration is one the service accepts.
"$root/usr/bin/velmora-service" --config "$root/etc/velmora/velmora-service.conf" --help >/dev/null ||
  fail "velmora-service refuses its example configuration"

# The packaged configuration serves: over HTTPS with the certificate the service makes in
# its data folder (here the scratch root's, and a free port).
"$root/usr/bin/velmora-service" --config "$root/etc/velmora/velmora-service.conf" \
  --data "$root/var/lib/velmora" --listen 127.0.0.1:0 >"$root/service.out" 2>"$root/service.err" &
service=$!
for _ in $(seq 100); do
  [[ -s $root/service.out ]] && break
  sleep 0.1
done
kill "$service" 2>/dev/null; wait "$service" 2>/dev/null
grep -E '^listening https://127\.0\.0\.1:[0-9]+$' "$root/service.out" >/dev/null ||
  fail "the packaged configuration does not serve: $(cat "$root/service.out" "$root/service.err")"

# The system user and the state folder, made in the scratch root as the package's postinst
# makes them on a system.
if command -v systemd-sysusers >/dev/null && command -v systemd-tmpfiles >/dev/null; then
  systemd-sysusers --root="$root" "$root/usr/lib/sysusers.d/velmora-service.conf" >/dev/null 2>&1 ||
    fail "systemd-sysusers rejects the package's sysusers.d file"
  grep -E '^velmora:x:[0-9]+:[0-9]+:[^:]*:/var/lib/velmora:' "$root/etc/passwd" >/dev/null ||
    fail "sysusers.d made no user velmora"
  rm -rf "$root/var/lib/velmora"
  systemd-tmpfiles --root="$root" --create "$root/usr/lib/tmpfiles.d/velmora-service.conf" ||
    fail "tmpfiles.d did not make the state folder"
  [[ $(stat -c %a "$root/var/lib/velmora") == 700 ]] || fail "/var/lib/velmora is not 0700"
else
  echo "packages: SKIPPED sysusers.d and tmpfiles.d (no systemd-sysusers or systemd-tmpfiles here)" >&2
fi

[[ $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --modversion velmora) == "$version" ]] ||
  fail "pkg-config does not say $version"
# The static library of the -dev package links a program, with the shared libraries it uses
# itself, and that program runs without libvelmora.so.
echo "packages: a program linked with the static library" >&2
# -l:libvelmora.a: the archive, where -lvelmora would take the shared library beside it.
# shellcheck disable=SC2046
c++ -std=c++20 -o "$root/consumer" tests/e2e/consumer/main.cpp \
  $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags velmora) -L"$lib" -l:libvelmora.a \
  $(pkg-config --libs libcurl libssl libutf8proc) -pthread ||
  fail "a program does not link against libvelmora.a"
ldd "$root/consumer" | grep -F libvelmora.so >/dev/null && fail "the static link loads libvelmora.so"
"$root/consumer" || fail "the program linked with libvelmora.a fails"
cat >"$root/version.cmake" <<'CMAKE'
include(${FILE})
if(NOT PACKAGE_VERSION STREQUAL PACKAGE_FIND_VERSION OR NOT PACKAGE_VERSION_EXACT)
  message(FATAL_ERROR "velmoraConfigVersion.cmake: ${PACKAGE_VERSION}")
endif()
CMAKE
cmake -DPACKAGE_FIND_VERSION="$version" -DFILE="$lib/cmake/velmora/velmoraConfigVersion.cmake" \
  -P "$root/version.cmake" || fail "the CMake package does not say $version"

unit=$root/lib/systemd/system/velmora-service.service
# A copy whose ExecStart names the extracted binary: verify checks that the command exists.
# It only warns about a key it does not know, so any message at all counts as a failure.
if command -v systemd-analyze >/dev/null && systemd-analyze --version >/dev/null 2>&1; then
  echo "packages: systemd-analyze verify" >&2
  sed "s|/usr/bin/velmora-service|$root/usr/bin/velmora-service|" "$unit" >"$root/velmora-service.service"
  if ! report=$(systemd-analyze verify --man=no "$root/velmora-service.service" 2>&1) || [[ -n $report ]]; then
    echo "$report" >&2
    fail "systemd-analyze verify rejects the unit"
  fi
else
  echo "packages: SKIPPED systemd-analyze verify (systemd-analyze cannot run here)" >&2
fi
echo "packages: all checks passed" >&2
