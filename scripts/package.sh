#!/usr/bin/env bash
# Builds the Debian package from a Release tree (only the program and the test that runs it once
# installed) and checks it: lintian, desktop-file-validate, appstreamcli. Prints the package's
# path on its last line.
# Usage: scripts/package.sh [DIR]   (the tree; build-release unless told)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}

# Debian's hardening flags (stack protector, fortified functions, read-only relocations), as a
# package built by Debian's own tools gets them; no debugging information, as it is stripped.
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS | sed 's/ -g / /')"
ldflags="$(dpkg-buildflags --get LDFLAGS) -Wl,-z,now"
generator=()
[ -f "$dir/CMakeCache.txt" ] || generator=(-G Ninja)
cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DPOP3DESK_PACKAGE_ONLY=ON \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DPOP3DESK_PCH=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"
rm -f "$dir"/pop3desk_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
debs=("$dir"/pop3desk_*.deb)
deb=${debs[0]}

# The texts a desktop reads, as installed.
check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
dpkg-deb -x "$deb" "$check"
desktop-file-validate "$check/usr/share/applications/pop3desk.desktop"
appstreamcli validate --no-net "$check/usr/share/metainfo/io.github.pop3desk.metainfo.xml" >/dev/null
# Debian's own checker: no error, no warning. A warning kept would be suppressed here by name
# (--suppress-tags) and listed in README.md with its reason; there is none.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >&2
echo "$deb"
