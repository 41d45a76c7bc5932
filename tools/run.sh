#!/usr/bin/env bash
# Sets up the machine, builds the gateway and runs the console program with the
# example settings until it is interrupted (Ctrl+C).
#
#   VEXO_RUN_BUILD_DIR  build directory (default: build)
#   VEXO_RUN_PREBUILT=1 skip set-up and build: run the vexo already in the build
#                       directory (the process test uses it)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${VEXO_RUN_BUILD_DIR:-build}
if [ "${VEXO_RUN_PREBUILT:-0}" != "1" ]; then
    bash tools/setup.sh
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_TESTS=OFF
    cmake --build "$build" --target vexo
fi
# The gateway reads settings.xml from its own directory.
cp examples/settings.xml "$build/settings.xml"

# The loopback server (tools/link_server.py) stands in for the central server on
# wss://localhost:8765: it prints every message (AUTH, START, DB ...) and acknowledges
# it. TLS with a throw-away CA and "localhost" certificate made here; the gateway
# trusts that CA through TARVEX_CA_FILE (the certificate check stays on).
tls="$build/link-server"
if [ ! -s "$tls/localhost.pem" ]; then
    mkdir -p "$tls"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/ca.key" -out "$tls/ca.pem" \
        -days 3650 -subj /CN=vexo-demo-ca >/dev/null 2>&1
    openssl req -newkey rsa:2048 -nodes -keyout "$tls/localhost.key" -out "$tls/localhost.csr" \
        -subj /CN=localhost >/dev/null 2>&1
    printf 'subjectAltName=DNS:localhost\n' >"$tls/ext.cnf"
    openssl x509 -req -in "$tls/localhost.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
        -CAcreateserial -out "$tls/localhost.pem" -days 3650 -extfile "$tls/ext.cnf" >/dev/null 2>&1
    chmod 600 "$tls"/*.key
fi
export TARVEX_CA_FILE="$tls/ca.pem"
if [ "${VEXO_RUN_PREBUILT:-0}" != "1" ] && [ -z "${VEXO_SERIAL_AES_KEY:-}" ]; then
    # A demonstration serial number "DEMO0001", encrypted with a key made for this run
    # only, so the server accepts the gateway's AUTH.
    export VEXO_SERIAL_AES_KEY VEXO_SERIAL_AES_IV
    VEXO_SERIAL_AES_KEY=$(openssl rand -hex 16)
    VEXO_SERIAL_AES_IV=$(openssl rand -hex 16)
    serial=$(printf 'DEMO0001' | openssl enc -aes-128-cbc -K "$VEXO_SERIAL_AES_KEY" \
        -iv "$VEXO_SERIAL_AES_IV" -A -base64)
    sed -i "s|{SERIAL_NUMBER}|$serial|" "$build/settings.xml"
fi
# The server ends by itself once the gateway (this process after exec) has ended.
/usr/bin/python3 tools/link_server.py --port 8765 --cert "$tls/localhost.pem" \
    --key "$tls/localhost.key" --parent-pid $$ --label "server: " </dev/null &
exec "$build/vexo"
