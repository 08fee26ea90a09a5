#!/usr/bin/env bash
# Installs the Debian packages the project needs, and only those that are missing, and the npm
# packages of the tests' OAuth2 provider.
# Usage: scripts/deps.sh [extra-package ...]
set -euo pipefail

packages=(
    qt6-base-dev        # Qt Core, Network, Gui, Widgets, Test; uic and moc
    qt6-base-private-dev  # the soak benchmark counts live objects through Qt's object hooks
    qt6-qpa-plugins     # offscreen and xcb platform plugins
    libqt6svg6          # the window icon is an SVG
    cmake g++ make ninja-build
    clang-format        # the format check run by the tests
    clang-tidy-22       # the static checks run by the tests: this one leaves Qt's headers alone
    clang libclang-rt-14-dev  # the fuzz target (libFuzzer) and its sanitizer runtimes
    fonts-dejavu-core   # the transcript's font: same look and row count on every machine
    fonts-unifont       # in the pane's font list: its row height stays what it was drawn for
    qt6-translations-l10n  # Qt's own dialogs, buttons and menus in Russian
    xvfb xauth xdotool x11-apps imagemagick  # the end-to-end test of the real window
    dovecot-pop3d       # the real POP3 server of the end-to-end tests
    iproute2 util-linux # a private network namespace for every test (ip, unshare, setpriv; ss)
    curl                # the benchmark's reference client
    valgrind            # the benchmark's profile (callgrind, bench/README.md)
    libssl-dev          # TLS for POP3S and STLS (OpenSSL, inside the client socket)
    libgsasl-dev        # CRAM-MD5, SCRAM and NTLM sign-in (GNU SASL); brings pkg-config, which finds it
    libsasl2-dev libsasl2-modules  # the tests' NTLM server (Cyrus SASL's server side and its NTLM)
    libkrb5-dev         # Kerberos sign-in (GSSAPI): MIT's GSS-API
    krb5-kdc krb5-admin-server krb5-user  # the tests' KDC (krb5kdc, kdb5_util, kadmin.local; kinit)
    dovecot-gssapi      # Dovecot's side of Kerberos sign-in
    openssl             # the tests make their CA and server certificates with it
    qt6-networkauth-dev # OAuth2 sign-in: the authorization-code flow and its loopback listener
    qtkeychain-qt6-dev  # the refresh token in the desktop keyring (Secret Service)
    gnome-keyring dbus-daemon  # the tests' keyring, in a private D-Bus session
    at-spi2-core        # the accessibility bus and registry a screen reader talks to (AT-SPI test)
    librsvg2-bin        # rsvg-convert: the icon's 48 and 256 pixel PNGs, drawn from its SVG
    dpkg-dev fakeroot   # the .deb (CPack's DEB generator; dpkg-shlibdeps finds its dependencies)
    lintian             # Debian's own check of the package
    desktop-file-utils appstream  # desktop-file-validate and appstreamcli validate
)
# The tests' OAuth2 provider runs on Node.js (scripts/oauth-provider.sh installs it from the npm
# registry). Debian's own nodejs and npm only when no Node.js is there at all.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them as root with:" >&2
        echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The tests' OAuth2 provider: the npm packages its lock file pins, installed beside it once and
# again whenever the lock file changes.
provider=tests/support/oauth-provider
cd "$(dirname "$0")/.."
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 18 ]; then
    echo "The tests' OAuth2 provider needs Node.js 18 or later; $(command -v node) is $(node --version)" >&2
    exit 1
fi
if ! cmp -s "$provider/package-lock.json" "$provider/node_modules/.package-lock.json.installed"; then
    (cd "$provider" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$provider/package-lock.json" "$provider/node_modules/.package-lock.json.installed"
fi
