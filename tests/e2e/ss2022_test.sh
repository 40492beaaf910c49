#!/usr/bin/env bash
# quarl as a local SOCKS proxy whose outbound is the Shadowsocks 2022 client, in front of the test
# Shadowsocks 2022 server (tests/peers/ss2022_server.py) and nginx, all on loopback: for every
# method a download (KIVO_E2E_BYTES, 50 MB by default) arrives whole, its first segment holding the
# salt, both header chunks and the first payload; DNS queries through SOCKS UDP ASSOCIATE and kdig
# through a UDP port-forward inbound reach unbound as Shadowsocks 2022 UDP packets; each of the
# server's fault switches (wrong request salt, wrong response type, stale timestamp) makes the flow
# fail; a client stream recorded on its way and sent again is refused. The key never reaches
# quarl's log.
#
#   ss2022_test.sh QUARL
set -uo pipefail
quarl=$1
here=$(dirname "$0")
peers=$(cd "$here/../peers" && pwd)
. "$here/lib.sh"

for p in curl kdig; do command -v "$p" >/dev/null || skip "$p is not installed"; done
/usr/bin/python3 -c "import cryptography" 2>/dev/null ||
  skip "python3-cryptography is not installed (scripts/setup installs it)"

config() { # socks port, server port, method, key
  cat <<CONF
{
  "log": {"logLevel": "INFO", "consoleWriter": true},
  "inboundManager": {"handlers": [
    {"tag": "socks-in", "address": "127.0.0.1", "port": $1,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig",
                  "udpEnabled": true}},
    {"tag": "forward-udp", "address": "127.0.0.1", "port": $fwd,
     "protocol": {"@type": "type.googleapis.com/kivo.proxy.dokodemo.DokodemoConfig",
                  "address": "127.0.0.1", "port": $dns, "networks": ["UDP"]}}
  ]},
  "outbound": {"handlers": [{"outbound": {
    "tag": "ss2022", "address": "127.0.0.1", "port": $2,
    "protocol": {"@type":
                   "type.googleapis.com/kivo.proxy.shadowsocks2022.Shadowsocks2022ClientConfig",
                 "method": "$3", "key": "$4"}
  }}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "ss2022"}]}
}
CONF
}

nonempty() { [ -s "$1" ]; }
stop() { # pids...
  kill "$@" 2>/dev/null
  wait "$@" 2>/dev/null
}

start_web
bytes=${KIVO_E2E_BYTES:-}
if [ -n "$bytes" ] && [ "$bytes" != $((50 * 1024 * 1024)) ]; then
  head -c "$bytes" /dev/urandom >"$dir/big.bin"
  want=$(sha256sum <"$dir/big.bin" | cut -d' ' -f1)
fi
start_dns

# method | key bytes
cases=(
  "2022-blake3-aes-128-gcm 16"
  "2022-blake3-aes-256-gcm 32"
  "2022-blake3-chacha20-poly1305 32"
)
for c in "${cases[@]}"; do
  read -r method size <<<"$c"
  key=$(head -c "$size" /dev/urandom | base64 -w0)
  start_peer "$method" /usr/bin/python3 "$peers/ss2022_server.py" --method "$method" \
    --psk "$key" || continue
  server_pid=$peer_pid
  socks=$(free_port)
  fwd=$(free_port)
  config "$socks" "$peer_port" "$method" "$key" >"$dir/quarl.json"
  start_quarl "$socks" "quarl-$method.log" || { stop "$server_pid"; continue; }
  socks_fetch "$socks" "http://127.0.0.1:$web/big.bin"
  check_got "$method" "quarl-$method.log"
  grep -q -- "-> 127.0.0.1:$web" "$dir/$method.err" ||
    fail "$method: the server carried no connection to nginx: $(tail -3 "$dir/$method.err")"
  # A request already queued behind the SOCKS request is the first payload: it leaves with the salt
  # and both header chunks. (curl waits for the SOCKS reply before it writes its request, and on a
  # busy machine that can outlast the client's short wait for a first payload.)
  python3 - "$socks" "$web" <<'PY' || fail "$method: the request sent at once got no answer"
import socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
s.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
          struct.pack(">H", int(sys.argv[2])) + b"HEAD /big.bin HTTP/1.0\r\n\r\n")
got = b""
while b"HTTP/1." not in got:
    chunk = s.recv(4096)
    if not chunk:
        sys.exit(1)
    got += chunk
PY
  grep -q -- "-> 127.0.0.1:$web (first read: salt and both header chunks with [1-9]" \
    "$dir/$method.err" ||
    fail "$method: the first segment lacked header or payload: $(grep -- "->" "$dir/$method.err")"
  python3 "$here/socks5_udp_dns.py" --proxy "127.0.0.1:$socks" --dns "127.0.0.1:$dns" \
    --name probe.kivo.test --want 192.0.2.55 2>"$dir/client.err" ||
    fail "$method: DNS over UDP: $(cat "$dir/client.err"); $(tail -5 "$dir/quarl-$method.log")"
  grep -q -- "-> 127.0.0.1:$dns" "$dir/$method.err" ||
    fail "$method: the server saw no UDP packet to unbound"
  wait_udp_bound "$fwd" "$quarl_pid" || fail "$method: no UDP forward port"
  udp_sessions=$(grep -c "udp session .* from" "$dir/$method.err")
  kdig -p "$fwd" @127.0.0.1 +notcp +timeout=5 +retry=2 probe.kivo.test A >"$dir/kdig.out" 2>&1 &&
    grep -q "192.0.2.55" "$dir/kdig.out" ||
    fail "$method: kdig through the forward: $(cat "$dir/kdig.out");" \
      "$(tail -5 "$dir/quarl-$method.log")"
  [ "$(grep -c "udp session .* from" "$dir/$method.err")" -gt "$udp_sessions" ] ||
    fail "$method: the forwarded query was no Shadowsocks 2022 UDP session of its own"
  grep -q "refused" "$dir/$method.err" &&
    fail "$method: the server refused something: $(grep refused "$dir/$method.err" | head -3)"
  stop "$quarl_pid" "$server_pid"
  grep -qF "$key" "$dir/quarl-$method.log" && fail "$method: the key was logged"
done

# Each fault switch spoils every response; the client must not pass any of it on.
for fault in request-salt type timestamp; do
  method=2022-blake3-aes-256-gcm
  key=$(head -c 32 /dev/urandom | base64 -w0)
  start_peer "fault-$fault" /usr/bin/python3 "$peers/ss2022_server.py" --method "$method" \
    --psk "$key" --fault "$fault" || continue
  server_pid=$peer_pid
  before=$failures
  socks=$(free_port)
  config "$socks" "$peer_port" "$method" "$key" >"$dir/quarl.json"
  start_quarl "$socks" "quarl-$fault.log" || { stop "$server_pid"; continue; }
  curl --fail --silent --max-time 60 -r 0-1023 -o "$dir/fault.bin" \
    --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$web/big.bin" 2>/dev/null &&
    fail "fault $fault: the download succeeded"
  python3 "$here/socks5_udp_dns.py" --proxy "127.0.0.1:$socks" --dns "127.0.0.1:$dns" \
    --name probe.kivo.test --want 192.0.2.55 >/dev/null 2>&1 && [ "$fault" != request-salt ] &&
    fail "fault $fault: a DNS answer came through"
  stop "$quarl_pid" "$server_pid"
  [ "$failures" -eq "$before" ] && echo "fault $fault: refused"
done

# A client stream recorded between quarl and the server, sent again, gets nothing: its salt is
# remembered.
method=2022-blake3-aes-128-gcm
key=$(head -c 16 /dev/urandom | base64 -w0)
replayed=0
if start_peer replay /usr/bin/python3 "$peers/ss2022_server.py" --method "$method" \
  --psk "$key"; then
  server_pid=$peer_pid
  server_port=$peer_port
  if start_peer recorder /usr/bin/python3 "$here/tcp_record_replay.py" record \
    --to "127.0.0.1:$server_port" --out "$dir/recorded.bin"; then
    socks=$(free_port)
    fwd=$(free_port)
    config "$socks" "$peer_port" "$method" "$key" >"$dir/quarl.json"
    if start_quarl "$socks" "quarl-replay.log"; then
      curl --fail --silent --show-error --max-time 60 -r 0-99999 -o "$dir/part.bin" \
        --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$web/big.bin" 2>"$dir/curl.err" ||
        fail "replay: the recorded download failed: $(cat "$dir/curl.err")"
      stop "$quarl_pid"
      # The recorder writes the stream down once quarl has closed it.
      poll_while_alive nonempty "$dir/recorded.bin" "$peer_pid" ||
        fail "replay: nothing was recorded"
      if [ -s "$dir/recorded.bin" ]; then
        back=$(/usr/bin/python3 "$here/tcp_record_replay.py" replay \
          --to "127.0.0.1:$server_port" --file "$dir/recorded.bin")
        echo "replay: $back"
        replayed=1
        [[ "$back" == *", 0 bytes back" ]] || fail "replay: the server answered the replayed stream"
        grep -q "repeated salt" "$dir/replay.err" ||
          fail "replay: the server did not refuse the salt: $(tail -3 "$dir/replay.err")"
      fi
    fi
    stop "$peer_pid"
  fi
  stop "$server_pid"
fi
[ "$replayed" -eq 1 ] || fail "replay: the recorded stream was never sent again"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all ${#cases[@]} methods and 3 faults passed"
