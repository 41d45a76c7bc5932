#!/usr/bin/env bash
# Installs everything the gateway needs to build and test on Debian 12.
# Safe to run more than once: it only adds what is missing.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Debian 13 carries open62541 1.4, Snap7 and ExprTk. Add its source with the same
# mirror this machine already uses, pinned low so nothing else is upgraded.
TRIXIE_LIST=/etc/apt/sources.list.d/vexo-trixie.sources
TRIXIE_PIN=/etc/apt/preferences.d/vexo-trixie
if [ ! -f "$TRIXIE_LIST" ]; then
    uris=$( { cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true; } \
        | awk '
            /^URIs:/ { u=$2 }
            /^Suites:/ { if ($0 ~ /bookworm( |$)/ && u !~ /security/) print u }
            /^deb / && $0 ~ / bookworm / && $0 !~ /security/ { for (i=2;i<=NF;i++) if ($i ~ /^(https?|file|mirror):/) { print $i; break } }
        ' | head -n 1)
    if [ -z "$uris" ]; then
        echo "setup: no Debian bookworm source found in /etc/apt; cannot add trixie" >&2
        exit 1
    fi
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    $SUDO tee "$TRIXIE_LIST" >/dev/null <<SRC
Types: deb
URIs: $uris
Suites: trixie
Components: main
Signed-By: $keyring
SRC
fi
if [ ! -f "$TRIXIE_PIN" ]; then
    $SUDO tee "$TRIXIE_PIN" >/dev/null <<PIN
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN
fi

PKGS=(build-essential cmake ninja-build ccache pkg-config git
      libgtest-dev libgmock-dev googletest
      libwebsockets-dev libmodbus-dev libgpiod-dev libpugixml-dev libasio-dev libhowardhinnant-date-dev
      libsqlite3-dev sqlite3 zlib1g-dev libssl-dev openssl libcrypto++-dev libsystemd-dev
      python3 python3-websockets socat
      clang libclang-rt-14-dev)
TRIXIE_PKGS=(libopen62541-1.4-dev libsnap7-dev libexprtk-dev)

missing=()
for p in "${PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
tmissing=()
for p in "${TRIXIE_PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || tmissing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ ${#tmissing[@]} -gt 0 ]; then
    $SUDO apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ ${#tmissing[@]} -gt 0 ]; then
    targets=()
    for p in "${tmissing[@]}"; do targets+=("$p/trixie"); done
    $SUDO apt-get install -y -q --no-install-recommends "${targets[@]}"
fi
echo "setup: all dependencies present"
