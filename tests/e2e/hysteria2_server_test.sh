#!/usr/bin/env bash
# quarl as a Hysteria 2 server (B: a Hysteria 2 inbound and a direct outbound) in front of nginx,
# all on loopback, reached by the Go client of tests/peers/hysteria2 and by a second quarl (A: a
# SOCKS inbound and a Hysteria 2 outbound):
# - downloads arrive whole through the Go client and through A (HYSTERIA2_E2E_BYTES, 32 MiB by
#   default; 104857600 for the full run), and through A and B with Salamander on both;
# - a wrong secret gets 404, and any other request "404 page not found";
# - the controller B chooses follows the client's rate: BBR (tx 0) for rx 0, Brutal at MaxTx for a
#   larger rx, the ceiling for a rate of 2^64 - 1 without MaxTx, BBR with IgnoreClientBandwidth;
# - UDP datagrams of 1,500, 4,000, 9,000 and 60,000 bytes from the Go client, and from A through a
#   SOCKS UDP association (our client over QUIC datagrams), through B to an echo come back whole;
# - B's log names the user's id and never the secret.
#
#   hysteria2_server_test.sh QUARL
set -uo pipefail
quarl=$1
here=$(dirname "$0")
. "$here/lib.sh"
. "$here/../peers/hysteria2/peer.sh"

command -v curl >/dev/null || skip "curl is not installed"
hysteria2_build || exit 1
hysteria2_make_cert || exit 1

KIVO_E2E_BYTES=${HYSTERIA2_E2E_BYTES:-$((32 * 1024 * 1024))} start_web
password=kivo-hy2-srv-s3cret
stop() { kill "$@" 2>/dev/null; wait "$@" 2>/dev/null; }

# B on UDP port $1 with further Hysteria 2 settings in $2; its log is $dir/$3.
run_b() { # port, settings fields, log name
  cat >"$dir/b.json" <<CONF
{
  "log": {"logLevel": "DEBUG", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "hy2-in", "address": "127.0.0.1", "port": $1,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.hysteria.Hysteria2ServerConfig",
                 "users": [{"id": "user-one", "secret": "$password"}],
                 "tlsConfig": {"certificates": [{"certificateFilepath": "$hysteria2_cert",
                                                 "keyFilepath": "$hysteria2_key"}]}${2:+, $2}}
  }]},
  "outbound": {"handlers": [{"outbound": {"tag": "direct",
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "direct"}]}
}
CONF
  "$quarl" run --config "$dir/b.json" >"$dir/$3" 2>&1 &
  b_pid=$!
  pids+=("$b_pid")
  wait_udp_bound "$1" "$b_pid" || { fail "B did not listen: $(tail -20 "$dir/$3")"; return 1; }
}

# Datagrams of 1,500 to 60,000 bytes to the local UDP port $1, each echoed whole.
udp_sizes() { # port, who, log
  /usr/bin/python3 - "$1" >"$dir/udp-sizes.log" 2>&1 <<'PY' || fail "udp ($2): $(cat "$dir/udp-sizes.log"); $(tail -5 "$dir/$3")"
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
bad = []
for size in (1500, 4000, 9000, 60000):
    payload = os.urandom(size)
    for attempt in range(3):  # datagrams may be lost; a few tries, bounded
        s.sendto(payload, ("127.0.0.1", int(sys.argv[1])))
        try:
            got, _ = s.recvfrom(65535)
        except socket.timeout:
            continue
        break
    else:
        got = b""
    print(size, len(got), got == payload)
    if got != payload:
        bad.append(size)
sys.exit(1 if bad else 0)
PY
}

# A with its SOCKS port in `socks`, against B on port $1; further outbound fields in $2.
run_a() { # B port, protocol fields, log name
  socks=$(free_port)
  socks_client_config INFO "$socks" hy2 '"udpEnabled": true' >"$dir/quarl.json" <<CONF
    "address": "127.0.0.1", "port": $1,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.hysteria.Hysteria2ClientConfig",
                 "tlsConfig": {"serverName": "localhost",
                               "rootCas": ["$(base64 -w0 <"$hysteria2_cert")"]},
                 "auth": "$password"${2:+, $2}}
CONF
  start_quarl "$socks" "$3"
}

# The Go client's probe against B: its answer line.
probe() { # B port, flags...
  local port=$1
  shift
  timeout 30 "$hysteria2_client" -server "127.0.0.1:$port" -ca "$hysteria2_cert" -sni localhost \
    "$@" 2>>"$dir/probe.err"
}

hy=$(free_port)
if run_b "$hy" "" b.log; then
  # The Go client relays a download through B.
  if hysteria2_start_client goclient "$password" "$hy" -socks 127.0.0.1:0; then
    go_pid=$peer_pid
    go_socks=$(awk '/^socks /{print $2; exit}' "$dir/goclient.out")
    socks_fetch "$go_socks" "http://127.0.0.1:$web/big.bin"
    check_got "go client" b.log
    stop "$go_pid"
  fi
  # UDP through the Go client's fixed forward to an echo behind B: every size comes back whole.
  echo_port=$(free_port)
  /usr/bin/python3 - "$echo_port" >"$dir/udp-echo.log" 2>&1 <<'PY' &
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
s.bind(("127.0.0.1", int(sys.argv[1])))
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
PY
  echo_pid=$!
  pids+=("$echo_pid")
  if hysteria2_start_client goudp "$password" "$hy" -udp "127.0.0.1:0=127.0.0.1:$echo_port"; then
    go_pid=$peer_pid
    udp_port=$(awk '/^udp /{print $2; exit}' "$dir/goudp.out")
    udp_sizes "$udp_port" "go client" b.log
    stop "$go_pid"
  fi
  # Our client relays a download through B, and UDP over the connection's datagrams (a SOCKS UDP
  # association into A, fragments past 1,200 bytes).
  if run_a "$hy" "" a.log; then
    socks_fetch "$socks" "http://127.0.0.1:$web/big.bin"
    check_got "our client" a.log
    /usr/bin/python3 "$here/socks5_udp_relay.py" --proxy "127.0.0.1:$socks" \
      --target "127.0.0.1:$echo_port" --port-file "$dir/relay.port" --lifetime 60 \
      >"$dir/relay.log" 2>&1 &
    relay_pid=$!
    pids+=("$relay_pid")
    relay_ready() { [ -s "$dir/relay.port" ]; }
    if poll_while_alive relay_ready - "$relay_pid"; then
      udp_sizes "$(cat "$dir/relay.port")" "our client" a.log
    else
      fail "udp (our client): the SOCKS association did not open: $(cat "$dir/relay.log")"
    fi
    stop "$relay_pid"
    stop "$quarl_pid"
  fi
  stop "$echo_pid"
  # Authentication: the right secret, a wrong one, and a request that is no authentication.
  got=$(probe "$hy" -password "$password" -probe)
  [[ "$got" == "auth ok udp="* ]] || fail "probe: $got $(tail -3 "$dir/probe.err")"
  got=$(probe "$hy" -password wrong -probe)
  [[ "$got" == 'auth failed: status 404 body "404 page not found"' ]] || fail "wrong secret: $got"
  got=$(probe "$hy" -password "$password" -masq-probe /)
  [ "$got" = 'status 404 body "404 page not found"' ] || fail "masquerade: $got"
  # The controller follows the client's rate, held to the ceiling without MaxTx.
  for c in "0|tx=0" "18446744073709551615|tx=125000000"; do
    rx=${c%|*} tx=${c#*|}
    probe "$hy" -password "$password" -rx "$rx" -probe >/dev/null
    grep "hysteria2 connect" "$dir/b.log" | tail -1 | grep -q "$tx" ||
      fail "rx $rx: want $tx: $(grep 'hysteria2 connect' "$dir/b.log" | tail -1)"
  done
  grep -q "hysteria2 client rate clamped" "$dir/b.log" || fail "no line for the clamped rate"
  grep -q "user-one" "$dir/b.log" || fail "the user's id is not in B's log"
  grep -qF "$password" "$dir/b.log" && fail "B logged the secret"
  stop "$b_pid"
fi

# With MaxTx (10 MiB/s) the client's larger rate gives Brutal at MaxTx; with IgnoreClientBandwidth
# BBR.
for c in '"bandwidth": {"maxTx": 10}|100000000|tx=10485760' \
  '"bandwidth": {"maxTx": 10}|5000000|tx=5000000' '"ignoreClientBandwidth": true|100000000|tx=0'; do
  fields=${c%%|*} rest=${c#*|}
  rx=${rest%|*} tx=${rest#*|}
  hy=$(free_port)
  if run_b "$hy" "$fields" b-rates.log; then
    probe "$hy" -password "$password" -rx "$rx" -probe >/dev/null
    grep "hysteria2 connect" "$dir/b-rates.log" | tail -1 | grep -q "$tx" ||
      fail "$fields rx $rx: want $tx: $(grep 'hysteria2 connect' "$dir/b-rates.log" | tail -1)"
    stop "$b_pid"
  fi
done

# Salamander under both ends.
hy=$(free_port)
if run_b "$hy" '"obfs": {"salamander": {"password": "obfs-pw-1234"}}' b-obfs.log; then
  if run_a "$hy" '"obfs": {"salamander": {"password": "obfs-pw-1234"}}' a-obfs.log; then
    socks_fetch "$socks" "http://127.0.0.1:$web/big.bin"
    check_got "salamander" a-obfs.log
    stop "$quarl_pid"
  fi
  got=$(probe "$hy" -password "$password" -obfs-password obfs-pw-1234 -probe)
  [[ "$got" == "auth ok udp="* ]] || fail "salamander probe: $got"
  stop "$b_pid"
fi

[ "$failures" -eq 0 ]
