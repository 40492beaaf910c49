#!/usr/bin/env bash
# Our QUIC v1 handshake against ngtcp2's example programs, on loopback with a self-signed P-256
# certificate for "localhost":
# - our client → gtlsserver, and → Caddy (quic-go inside, `protocols h1 h2 h3`): ALPN h3, the
#   handshake completes, and the server reads our CONNECTION_CLOSE (application code 0x100)
#   without an error of its own;
# - gtlsclient → our server, and a quic-go client (tests/peers/quic_go_client, on Debian's
#   quic-go, built here offline): the handshake completes on both sides, HANDSHAKE_DONE reaches
#   the client (gtlsclient confirms the handshake); when gtlsclient updates its keys, our server
#   follows into the new key phase;
# - headless Chromium → our server (QUIC forced for localhost, our certificate pinned by its
#   key): the handshake completes, HANDSHAKE_DONE is sent, the browser's 1-RTT packets decrypt;
#   and again with our server in Retry mode;
# - Retry: our client completes after gtlsserver -V's Retry, and gtlsclient through our server
#   in Retry mode;
# - tshark, given the key log of each run, decrypts every packet of its capture, with no
#   malformed or undecryptable packet.
#
#   quic_handshake_test.sh QUIC_PEER
set -uo pipefail
peer=$1
. "$(dirname "$0")/lib.sh"

command -v openssl >/dev/null || skip "openssl is not installed"
server_bin=$(command -v gtlsserver || echo /usr/sbin/gtlsserver)
[ -x "$server_bin" ] || skip "gtlsserver is not installed (scripts/setup installs ngtcp2-server)"
command -v gtlsclient >/dev/null || skip "gtlsclient is not installed (ngtcp2-client)"
command -v tshark >/dev/null || skip "tshark is not installed"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost >>"$dir/openssl.log" 2>&1 ||
  { fail "the certificate could not be made"; exit 1; }

# Captures UDP port $1 on the loopback into $dir/$2.pcap; sets `cap_pid`.
tshark_started() { grep -q "Capturing on" "$1.tshark.err" 2>/dev/null && [ -s "$1.pcap" ]; }
start_capture() { # port, name
  tshark -i lo -f "udp port $1" -w "$dir/$2.pcap" >"$dir/$2.tshark.out" 2>"$dir/$2.tshark.err" &
  cap_pid=$!
  pids+=("$cap_pid")
  poll_while_alive tshark_started "$dir/$2" "$cap_pid" ||
    skip "tshark cannot capture on the loopback: $(cat "$dir/$2.tshark.err")"
}
# Stops the capture and checks that every packet decrypts with key log $2: each carries frames,
# and none is malformed or failed to decrypt.
pcap_has_packets() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -gt 2000 ]; }
check_capture() { # name, key log (the port is the capture's, $port)
  # dumpcap writes what it caught a little later; stopping it at once could lose the lot.
  poll_while_alive pcap_has_packets "$dir/$1.pcap" "$cap_pid" || true
  kill -INT "$cap_pid" 2>/dev/null
  wait "$cap_pid" 2>/dev/null
  local fields="$dir/$1.fields"
  # A random port may belong to another dissector: QUIC it is.
  tshark -r "$dir/$1.pcap" -o "tls.keylog_file:$2" -d "udp.port==$port,quic" -T fields -E separator=';' \
    -e frame.number -e quic.frame_type -e _ws.malformed -e quic.decryption_failed \
    >"$fields" 2>"$dir/$1.decode.err"
  local count bad
  count=$(wc -l <"$fields")
  [ "$count" -ge 4 ] || fail "$1: only $count packets captured"
  bad=$(awk -F';' '$2 == "" || $3 != "" || $4 != ""' "$fields")
  [ -z "$bad" ] || fail "$1: packets that did not decode (number;frames;malformed;failed): $bad"
  if tshark -r "$dir/$1.pcap" -o "tls.keylog_file:$2" -d "udp.port==$port,quic" \
    -Y "_ws.malformed || _ws.expert.severity >= error" \
    2>/dev/null | grep -q .; then
    fail "$1: tshark marks packets as malformed or in error"
  fi
}

# ---- our client → gtlsserver ----
port=$(free_port)
start_capture "$port" client
"$server_bin" 127.0.0.1 "$port" "$dir/key.pem" "$dir/cert.pem" -d "$dir" >"$dir/gtlsserver.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_udp_bound "$port" "$server_pid" || fail "gtlsserver did not start: $(tail -3 "$dir/gtlsserver.log")"
timeout 30 "$peer" client 127.0.0.1 "$port" --no-gso 1 --sni localhost --ca "$dir/cert.pem" \
  --keylog "$dir/client.keys" >"$dir/client.out" 2>"$dir/client.err"
rc=$?
[ "$rc" = 0 ] || fail "our client failed ($rc): $(cat "$dir/client.err")"
grep -q "^handshake complete alpn=h3" "$dir/client.out" || fail "our client: no h3 handshake"
# Our client leaves only after its closing period, long after the server read the close: ngtcp2
# reads it as a 1-RTT application close with code 0x100 and finds nothing wrong.
grep -q "QUIC handshake has completed" "$dir/gtlsserver.log" || fail "gtlsserver: no handshake"
grep -q "CONNECTION_CLOSE(0x1d) error_code=(unknown)(0x100)" "$dir/gtlsserver.log" ||
  fail "gtlsserver did not read our close"
if grep -E "ERR_|PROTOCOL_VIOLATION|FRAME_ENCODING|decrypt.*fail" "$dir/gtlsserver.log" |
  grep -v "ERR_DRAINING\|ERR_CLOSING" | grep -q .; then
  fail "gtlsserver reports an error: $(grep -E 'ERR_|PROTOCOL_VIOLATION' "$dir/gtlsserver.log" | head -3)"
fi
kill "$server_pid" 2>/dev/null
check_capture client "$dir/client.keys"

# ---- gtlsclient → our server ----
port=$(free_port)
start_capture "$port" server
start_peer ours "$peer" server 127.0.0.1 "$port" --no-gso 1 "$dir/cert.pem" "$dir/key.pem" \
  --keylog "$dir/server.keys" --handshakes 1
# No streams are asked for: the client handshakes, waits out a short idle time-out, and exits.
SSLKEYLOGFILE="$dir/gtlsclient.keys" timeout 30 gtlsclient -n 0 --timeout=2s 127.0.0.1 "$port" \
  >"$dir/gtlsclient.log" 2>&1
grep -q "QUIC handshake has completed" "$dir/gtlsclient.log" || fail "gtlsclient: no handshake"
grep -q "HANDSHAKE_DONE(0x1e)" "$dir/gtlsclient.log" || fail "gtlsclient: no HANDSHAKE_DONE"
grep -q "QUIC handshake has been confirmed" "$dir/gtlsclient.log" ||
  fail "gtlsclient did not confirm the handshake"
if grep -E "ERR_" "$dir/gtlsclient.log" | grep -v "ERR_IDLE_CLOSE" | grep -q .; then
  fail "gtlsclient reports an error: $(grep -E 'ERR_' "$dir/gtlsclient.log" | head -3)"
fi
grep -q "^handshake complete alpn=h3" "$dir/ours.out" || fail "our server: no h3 handshake"
check_capture server "$dir/server.keys"

# ---- gtlsclient updates its keys; our server follows ----
# Our server's keep-alive PINGs give the client packets to answer in its new key phase; it never
# goes idle, so `timeout` ends it.
port=$(free_port)
start_peer ours_ku "$peer" server 127.0.0.1 "$port" --no-gso 1 "$dir/cert.pem" "$dir/key.pem" \
  --keep-alive-ms 100
timeout 3 gtlsclient -n 0 --key-update=300ms 127.0.0.1 "$port" >"$dir/gtlsclient_ku.log" 2>&1
grep -q "key update confirmed" "$dir/gtlsclient_ku.log" ||
  fail "gtlsclient: our server did not follow its key update"
grep -E "ERR_" "$dir/gtlsclient_ku.log" | grep -q . &&
  fail "gtlsclient reports an error after its key update: $(grep ERR_ "$dir/gtlsclient_ku.log" | head -2)"

# ---- Retry: our client → gtlsserver validating addresses, gtlsclient → our server ----
port=$(free_port)
"$server_bin" 127.0.0.1 "$port" "$dir/key.pem" "$dir/cert.pem" -V -d "$dir" \
  >"$dir/gtlsserver_retry.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_udp_bound "$port" "$server_pid" || fail "gtlsserver -V did not start"
timeout 30 "$peer" client 127.0.0.1 "$port" --no-gso 1 --sni localhost --ca "$dir/cert.pem" \
  >"$dir/client_retry.out" 2>"$dir/client_retry.err"
rc=$?
[ "$rc" = 0 ] || fail "our client after gtlsserver's Retry failed ($rc): $(cat "$dir/client_retry.err")"
grep -q "QUIC handshake has completed" "$dir/gtlsserver_retry.log" ||
  fail "gtlsserver -V: no handshake with our client"
kill "$server_pid" 2>/dev/null

port=$(free_port)
start_peer ours_retry "$peer" server 127.0.0.1 "$port" --no-gso 1 "$dir/cert.pem" "$dir/key.pem" \
  --retry 1 --handshakes 1
timeout 30 gtlsclient -n 0 --timeout=2s 127.0.0.1 "$port" >"$dir/gtlsclient_retry.log" 2>&1
grep -q "Retry" "$dir/gtlsclient_retry.log" || fail "gtlsclient got no Retry from our server"
grep -q "QUIC handshake has been confirmed" "$dir/gtlsclient_retry.log" ||
  fail "gtlsclient did not complete through our server in Retry mode"
grep -E "ERR_" "$dir/gtlsclient_retry.log" | grep -v "ERR_IDLE_CLOSE" | grep -q . &&
  fail "gtlsclient reports an error in Retry mode: $(grep ERR_ "$dir/gtlsclient_retry.log" | head -2)"

# ---- our client → Caddy ----
if command -v caddy >/dev/null; then
  port=$(free_port)
  cat >"$dir/Caddyfile" <<EOF
{
  admin off
  auto_https off
  servers {
    protocols h1 h2 h3
  }
}
https://localhost:$port {
  bind 127.0.0.1
  tls $dir/cert.pem $dir/key.pem
  respond "ok"
}
EOF
  start_capture "$port" caddy
  # quic-go, inside Caddy, logs every frame it reads at this level.
  HOME="$dir" XDG_DATA_HOME="$dir" XDG_CONFIG_HOME="$dir" QUIC_GO_LOG_LEVEL=debug \
    caddy run --config "$dir/Caddyfile" --adapter caddyfile >"$dir/caddy.log" 2>&1 &
  caddy_pid=$!
  pids+=("$caddy_pid")
  wait_udp_bound "$port" "$caddy_pid" || fail "caddy did not start: $(tail -3 "$dir/caddy.log")"
  timeout 30 "$peer" client 127.0.0.1 "$port" --no-gso 1 --sni localhost --ca "$dir/cert.pem" \
    --keylog "$dir/caddy.keys" >"$dir/caddy_client.out" 2>"$dir/caddy_client.err"
  rc=$?
  [ "$rc" = 0 ] || fail "our client → caddy failed ($rc): $(cat "$dir/caddy_client.err")"
  grep -q "^handshake complete alpn=h3" "$dir/caddy_client.out" || fail "caddy: no h3 handshake"
  grep -q 'ConnectionCloseFrame{IsApplicationError:true, ErrorCode:0x100' "$dir/caddy.log" ||
    fail "caddy did not read our close"
  caddy_errors="PROTOCOL_VIOLATION|FRAME_ENCODING_ERROR|TRANSPORT_PARAMETER_ERROR|CRYPTO_ERROR"
  if grep -E "$caddy_errors|Error decrypting" "$dir/caddy.log" | grep -q .; then
    fail "caddy reports an error: $(grep -E "$caddy_errors" "$dir/caddy.log" | head -3)"
  fi
  kill "$caddy_pid" 2>/dev/null
  check_capture caddy "$dir/caddy.keys"
else
  echo "SKIP: caddy is not installed"
fi

# ---- a quic-go client (tests/peers/quic_go_client, built here offline) → our server ----
gocode=/usr/share/gocode
if command -v go >/dev/null && [ -d "$gocode/src/github.com/lucas-clemente/quic-go" ]; then
  mkdir -p "$dir/go/src"
  cp -r "$(dirname "$0")/../peers/quic_go_client" "$dir/go/src/"
  if GOPATH="$dir/go:$gocode" GO111MODULE=off GOCACHE="$dir/gocache" GOFLAGS= \
    go build -o "$dir/quic_go_client" quic_go_client >"$dir/go_build.log" 2>&1; then
    port=$(free_port)
    start_capture "$port" quicgo
    start_peer ours_go "$peer" server 127.0.0.1 "$port" --no-gso 1 "$dir/cert.pem" "$dir/key.pem" \
      --keylog "$dir/quicgo_server.keys" --handshakes 1
    QUIC_GO_LOG_LEVEL=debug timeout 30 "$dir/quic_go_client" "127.0.0.1:$port" localhost \
      "$dir/cert.pem" "$dir/quicgo.keys" >"$dir/quicgo.out" 2>"$dir/quicgo.log"
    rc=$?
    [ "$rc" = 0 ] || fail "the quic-go client failed ($rc): $(grep -v '^20' "$dir/quicgo.log" | tail -3)"
    grep -q "^handshake complete alpn=h3" "$dir/quicgo.out" || fail "quic-go: no h3 handshake"
    grep -q "HandshakeDoneFrame" "$dir/quicgo.log" || fail "quic-go did not get HANDSHAKE_DONE"
    if grep -E "PROTOCOL_VIOLATION|FRAME_ENCODING_ERROR|TRANSPORT_PARAMETER_ERROR|CRYPTO_ERROR" \
      "$dir/quicgo.log" | grep -q .; then
      fail "quic-go reports an error: $(grep -E '_ERROR|VIOLATION' "$dir/quicgo.log" | head -3)"
    fi
    grep -q "^handshake complete alpn=h3" "$dir/ours_go.out" || fail "our server: no handshake with quic-go"
    check_capture quicgo "$dir/quicgo.keys"
  else
    fail "the quic-go client did not build: $(tail -3 "$dir/go_build.log")"
  fi
else
  echo "SKIP: golang-go or Debian's quic-go is not installed"
fi

# ---- headless Chromium → our server ----
if command -v chromium >/dev/null; then
  port=$(free_port)
  start_capture "$port" chromium
  # The server stays up until the browser has gone: one that left a second after its handshake
  # made a browser slowed by a busy machine open a new connection to nobody, which it reports as a
  # failed QUIC handshake.
  start_peer ours_chromium "$peer" server 127.0.0.1 "$port" --no-gso 1 "$dir/cert.pem" "$dir/key.pem" \
    --keylog "$dir/chromium.keys"
  chromium_server=$peer_pid
  spki=$(openssl x509 -in "$dir/cert.pem" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64)
  # Our server offers no request stream yet, so the page load runs into its time-out; the
  # handshake and the browser's first 1-RTT packets are what count here.
  HOME="$dir/chrome-home" timeout 60 chromium --headless=new --no-sandbox --disable-gpu \
    --user-data-dir="$dir/chrome-profile" --enable-quic \
    --origin-to-force-quic-on="localhost:$port" --host-resolver-rules="MAP localhost 127.0.0.1" \
    --ignore-certificate-errors-spki-list="$spki" --timeout=3000 --dump-dom \
    "https://localhost:$port/" >"$dir/chromium.out" 2>"$dir/chromium.err"
  kill "$chromium_server" 2>/dev/null
  wait "$chromium_server" 2>/dev/null
  grep -q "^handshake complete alpn=h3" "$dir/ours_chromium.out" ||
    fail "our server: no handshake with chromium: $(grep -v dbus "$dir/chromium.err" | tail -2)"
  grep -q "ERR_QUIC_HANDSHAKE_FAILED" "$dir/chromium.err" && fail "chromium: QUIC handshake failed"
  check_capture chromium "$dir/chromium.keys"
  # HANDSHAKE_DONE (0x1e) went out, and the browser's own 1-RTT packets decrypted.
  awk -F';' '$2 ~ /(^|,)30(,|$)/ { found = 1 } END { exit !found }' "$dir/chromium.fields" ||
    fail "chromium: no HANDSHAKE_DONE in the capture"
  tshark -r "$dir/chromium.pcap" -o "tls.keylog_file:$dir/chromium.keys" -d "udp.port==$port,quic" \
    -Y "quic.short && udp.dstport == $port && quic.frame" 2>/dev/null | grep -q . ||
    fail "chromium: none of the browser's 1-RTT packets decrypted"
  # And once more with our server in Retry mode.
  port=$(free_port)
  start_peer ours_chromium_retry "$peer" server 127.0.0.1 "$port" --no-gso 1 "$dir/cert.pem" "$dir/key.pem" \
    --retry 1
  chromium_server=$peer_pid
  HOME="$dir/chrome-home" timeout 60 chromium --headless=new --no-sandbox --disable-gpu \
    --user-data-dir="$dir/chrome-profile-retry" --enable-quic \
    --origin-to-force-quic-on="localhost:$port" --host-resolver-rules="MAP localhost 127.0.0.1" \
    --ignore-certificate-errors-spki-list="$spki" --timeout=3000 --dump-dom \
    "https://localhost:$port/" >"$dir/chromium_retry.out" 2>"$dir/chromium_retry.err"
  kill "$chromium_server" 2>/dev/null
  wait "$chromium_server" 2>/dev/null
  grep -q "^handshake complete alpn=h3" "$dir/ours_chromium_retry.out" ||
    fail "our server in Retry mode: no handshake with chromium"
else
  echo "SKIP: chromium is not installed"
fi

[ "$failures" = 0 ] && echo "PASS: quic handshake matrix"
exit "$failures"
