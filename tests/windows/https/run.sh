#!/usr/bin/env bash
# run.sh PROGRAM WORKDIR [ARGS...]: makes a self-signed test certificate for localhost (127.0.0.1), starts
# the TLS server with its silent server and its proxy, and runs the WinHTTP test PROGRAM under
# Wine (WINEPREFIX from the environment), which trusts that certificate as a root in the prefix's
# own store. Nothing on the machine trusts it, and no proxy of the machine's environment is used.
set -euo pipefail
program=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
cd "$work"
rm -f port port-silent port-proxy port-proxy.log
if [ ! -f server.pem ]; then
  # One self-signed certificate for localhost, trusted as the root. Wine checks the name
  # against DNS names only, so the tests ask for localhost.
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=localhost" \
    -keyout server.key -out server.pem -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "extendedKeyUsage=serverAuth" 2>/dev/null
  openssl x509 -in server.pem -outform DER -out root.der
fi
python3 "$here/server.py" server.pem server.key port &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s port ] && break; sleep 0.05; done
[ -s port ] || { echo "run.sh: the TLS server did not start" >&2; exit 1; }
env -u https_proxy -u HTTPS_PROXY -u no_proxy -u NO_PROXY PALVORO_TEST_PORT="$(cat port)" \
  PALVORO_TEST_SILENT_PORT="$(cat port-silent)" PALVORO_TEST_PROXY_PORT="$(cat port-proxy)" \
  PALVORO_TEST_PROXY_LOG="$work/port-proxy.log" PALVORO_TEST_ROOT="$work/root.der" \
  WINEDEBUG=-all wine "$program" "${@:3}"
