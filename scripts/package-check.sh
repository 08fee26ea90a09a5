#!/usr/bin/env bash
# The package as a user meets it: builds and checks it (scripts/package.sh), installs it with
# apt-get, asks the installed program for its version, drives it under Xvfb against a real
# Dovecot (tests/e2e/tst_e2e_gui: Connect, Login, LIST, TOP, RETR, DELE, QUIT;
# tests/e2e/tst_e2e_start: started with --account and with POP URLs, and the installed desktop
# entry), then purges it and checks that none of its files is left. The package is purged
# however the run ends.
# Usage: scripts/package-check.sh [DIR]   (the package's tree; build-release unless told)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}

# The package goes into the machine itself: one run at a time.
exec 9>/run/lock/pop3desk-package-check.lock
flock -w 3600 9

apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600 "$@"
}
# Installed, or its configuration files left: anything dpkg still knows of it.
known() { [ -n "$(dpkg-query -W -f='${db:Status-Abbrev}' pop3desk 2>/dev/null | tr -d ' ')" ]; }
purge() { apt_get purge pop3desk >/dev/null; }

work=$(mktemp -d)
cleanup() {
    local status=$?
    if known; then
        echo "package: purging pop3desk after a run that did not finish" >&2
        purge || status=1
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

deb=$(scripts/package.sh "$dir" | tail -n 1)
deb=$(realpath "$deb")

# A package left by a run that was killed outright goes first, so that what the machine had
# before the install below is what it has without the package.
if known; then
    echo "package: purging pop3desk left by an earlier run"
    purge
fi
# The package's directories the machine has already: they stay after the purge.
dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }' | sed 's#/$##' | while read -r path; do
    if [ -n "$path" ] && [ -d "$path" ]; then
        echo "$path"
    fi
done >"$work/existing"

apt_get install "$deb" >/dev/null
dpkg -L pop3desk >"$work/files"
grep -qx /usr/bin/pop3desk "$work/files"

# From a terminal, without a display.
version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM pop3desk --version)
expected="pop3desk $(dpkg-query -W -f='${Version}' pop3desk)"
if [ "$version" != "$expected" ]; then
    echo "FAIL: pop3desk --version said \"$version\", the package is \"$expected\"" >&2
    exit 1
fi
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM pop3desk --help | grep -q -- '--version'
echo "package: installed $(basename "$deb"); pop3desk --version: $version"

# The installed program's window, against a real server.
POP3DESK_PROGRAM=/usr/bin/pop3desk scripts/netns-run "$dir/tests/e2e/tst_e2e_gui" \
    wholeSessionByMouse
POP3DESK_PROGRAM=/usr/bin/pop3desk scripts/netns-run "$dir/tests/e2e/tst_e2e_start"

purge
if known; then
    echo "FAIL: dpkg still knows pop3desk after the purge" >&2
    exit 1
fi
left=0
while read -r path; do
    [ "$path" = /. ] && continue
    if { [ -e "$path" ] || [ -L "$path" ]; } && ! grep -qxF "$path" "$work/existing"; then
        echo "FAIL: left after the purge: $path" >&2
        left=1
    fi
done <"$work/files"
[ "$left" = 0 ]
echo "package: purged; none of its $(wc -l <"$work/files") paths is left"
