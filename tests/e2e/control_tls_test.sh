#!/usr/bin/env bash
# The TLS form of the control server (`port` set): quarl listens on loopback with a certificate it
# made itself, valid from one year before to one year after its start, and takes only clients whose
# certificate chains to the configured authority. A python client on the ssl module (the server's
# certificate names no host, so the client checks the chain of the client side only) completes
# the handshake with a certificate of that authority and gets the server's HTTP/2 settings; with
# no certificate, or one of another authority, the server ends the handshake. All on loopback.
#
#   control_tls_test.sh QUARL
set -uo pipefail
quarl=$1
. "$(dirname "$0")/lib.sh"
command -v openssl >/dev/null || skip "openssl is not installed"
py=/usr/bin/python3

make_ca ca
make_ca other
client_cert() { # name, CA name
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/$1.key" \
    -out "$dir/$1.csr" -subj "/CN=$1" >>"$dir/openssl.log" 2>&1
  printf 'extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n' >"$dir/$1.ext"
  openssl x509 -req -in "$dir/$1.csr" -CA "$dir/$2.pem" -CAkey "$dir/$2.key" -CAcreateserial \
    -days 1 -extfile "$dir/$1.ext" -out "$dir/$1.pem" >>"$dir/openssl.log" 2>&1 ||
    fail "client certificate $1 could not be made"
}
client_cert good ca
client_cert stranger other

port=$(free_port)
cat >"$dir/quarl.json" <<CONF
{"log": {"logLevel": "INFO", "consoleWriter": true},
 "grpc": {"address": "127.0.0.1", "port": $port, "clientCert": "$(base64 -w0 <"$dir/ca.pem")"},
 "grpcService": {}}
CONF
start=$(date +%s)
start_quarl "$port" quarl.log || exit 1

# The server's own certificate and its validity.
openssl s_client -connect "127.0.0.1:$port" -showcerts </dev/null 2>/dev/null |
  openssl x509 -noout -startdate -enddate -dateopt iso_8601 >"$dir/dates.txt" 2>/dev/null ||
  openssl s_client -connect "127.0.0.1:$port" -showcerts </dev/null 2>/dev/null |
  openssl x509 -noout -startdate -enddate >"$dir/dates.txt" 2>&1
nb=$(date -d "$(sed -n 's/^notBefore=//p' "$dir/dates.txt")" +%s 2>/dev/null || echo 0)
na=$(date -d "$(sed -n 's/^notAfter=//p' "$dir/dates.txt")" +%s 2>/dev/null || echo 0)
year=$((8760 * 3600))
if [ $((start - nb - year)) -gt 120 ] || [ $((start - nb - year)) -lt -120 ] ||
  [ $((na - start - year)) -gt 120 ] || [ $((na - start - year)) -lt -120 ]; then
  fail "server certificate valid $(cat "$dir/dates.txt" | tr '\n' ' '), not one year either side of $start"
else
  echo "server certificate: $(tr '\n' ' ' <"$dir/dates.txt")"
fi

"$py" - "$port" "$dir" >"$dir/client.out" 2>&1 <<'PY'
import os, socket, ssl, sys
port, folder = int(sys.argv[1]), sys.argv[2]
failures = 0
def attempt(cert):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the server's certificate names no host
    ctx.set_alpn_protocols(["h2"])
    if cert:
        ctx.load_cert_chain(os.path.join(folder, cert + ".pem"), os.path.join(folder, cert + ".key"))
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
    try:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]))
        data = s.recv(64)
        # A server frame header: 3 bytes of length, then the type (4: SETTINGS).
        return "settings" if len(data) >= 9 and data[3] == 4 else "closed"
    except (ssl.SSLError, ConnectionError, OSError) as e:
        return "refused (%s)" % (getattr(e, "reason", None) or e)
    finally:
        s.close()
for cert, want in (("good", True), (None, False), ("stranger", False)):
    try:
        got = attempt(cert)
    except (ssl.SSLError, ConnectionError, OSError) as e:
        got = "refused (%s)" % (getattr(e, "reason", None) or e)
    ok = (got == "settings") == want
    print("%s: client certificate %s: %s" % ("ok" if ok else "FAIL", cert or "none", got))
    failures += not ok
sys.exit(1 if failures else 0)
PY
client_rc=$?
cat "$dir/client.out"
[ "$client_rc" -eq 0 ] || fail "TLS client checks"
[ "$failures" -eq 0 ] || exit 1
echo PASS
