#!/usr/bin/env bash
# quarl as a local SOCKS proxy whose outbound is the Trojan client over TLS 1.3 with Vision, in
# front of the test Trojan server (tests/peers/trojan_server.py) and nginx, all on loopback:
# - an HTTPS download from nginx with TLS 1.3 (KIVO_E2E_BYTES, 50 MB by default) arrives whole;
#   the request header and the first frame shared a record; the server's last frame announced
#   direct copy and the rest of the download went raw beneath TLS; the client read it there
#   ("startDirectCopy" in its log); the client's own last frame carried the TLS flag and no direct
#   copy (its writing switch is off), so the uplink stays inside TLS;
# - with nginx at TLS 1.2 the download arrives whole and nothing switches;
# - a plain HTTP download (no inner TLS) makes the client's first frame with content its last;
# - without Vision the same server relays the plain stream;
# - a wrong password gets nothing through.
#
#   trojan_vision_test.sh QUARL
set -uo pipefail
quarl=$1
here=$(dirname "$0")
peers=$(cd "$here/../peers" && pwd)
. "$here/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"
[ -x /usr/bin/python3 ] || skip "python3 is not installed"

password=kivo-vision-s3cret

config() { # socks port, server port, vision (true/false), password
  socks_client_config DEBUG "$1" trojan <<CONF
    "address": "127.0.0.1", "port": $2,
    "transport": {"tls": {
      "serverName": "proxy.test", "disableSystemRoot": true,
      "rootCas": ["$(base64 -w0 <"$dir/ca.pem")"]
    }},
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.trojan.TrojanClientConfig",
                 "password": "$4", "vision": $3}
CONF
}

# Checks the server's record of the one connection that reached the target against a Python
# expression over its fields (`r`); prints the record when it does not hold.
record_holds() { # server log, expression
  /usr/bin/python3 - "$1" "$2" <<'PY'
import ast, sys
recs = [ast.literal_eval(l.split(": ", 1)[1]) for l in open(sys.argv[1])
        if l.startswith("trojan_server: ")]
recs = [r for r in recs if r["target"]]
if len(recs) != 1:
    sys.exit("%d connections reached a target: %s" % (len(recs), recs))
r = recs[0]
if not eval(sys.argv[2], {}, {"r": r}):
    sys.exit("%s does not hold for %s" % (sys.argv[2], r))
PY
}

has_record() { grep -q "^trojan_server: {'target': '127" "$1"; }

make_ca ca
make_server_cert
make_big
chmod 644 "$dir/server.key"
bytes=$(stat -c %s "$dir/big.bin")
web=$(free_port)
web13=$(free_port)
web12=$(free_port)
start_nginx "
  server { listen 127.0.0.1:$web; root $dir; }
  server { listen 127.0.0.1:$web13 ssl; ssl_certificate $dir/server.pem;
           ssl_certificate_key $dir/server.key; ssl_protocols TLSv1.3; root $dir; }
  server { listen 127.0.0.1:$web12 ssl; ssl_certificate $dir/server.pem;
           ssl_certificate_key $dir/server.key; ssl_protocols TLSv1.2; root $dir; }" \
  "$web" "$web13" "$web12"

LAST=128 TLS=64 TLS12=32 TLS13=16 DIRECT=8
# name | vision | URL | what the server's record must show
cases=(
  "tls13 true https://127.0.0.1:$web13/big.bin
   r['vision'] and r['header_with_frame'] and r['down_direct'] and not r['up_direct']
   and r['down_flags'][-1] == $((LAST | TLS12 | TLS13 | DIRECT))
   and all(f & $((TLS12 | TLS13)) == $((TLS12 | TLS13)) for f in r['down_flags'])
   and all(f & ~$LAST == $TLS for f in r['up_flags']) and not r['error']
   and r['down_raw_bytes'] >= $bytes and r['down_bytes'] >= $bytes"
  "tls13-splice true https://127.0.0.1:$web13/big.bin
   r['vision'] and r['down_direct'] and r['down_raw_bytes'] >= $bytes and not r['error']"
  "tls12-target true https://127.0.0.1:$web12/big.bin
   r['vision'] and not r['down_direct'] and not r['up_direct']
   and r['down_flags'] == [$((LAST | TLS12))] and r['down_raw_bytes'] == 0
   and r['up_flags'][-1] == $((LAST | TLS)) and not r['error']"
  "plain-http true http://127.0.0.1:$web/big.bin
   r['vision'] and r['up_first_content_last'] and not r['down_direct'] and not r['up_direct']
   and r['down_flags'] == [$LAST] and r['up_flags'][-1] == $LAST and not r['error']"
  "no-vision false http://127.0.0.1:$web/big.bin
   not r['vision'] and r['up_frames'] == 0 and r['down_frames'] == 0 and not r['error']"
)
for c in "${cases[@]}"; do
  read -r name vision url check <<<"$(tr '\n' ' ' <<<"$c")"
  start_peer "trojan-$name" /usr/bin/python3 "$peers/trojan_server.py" --password "$password" \
    --cert "$dir/server.pem" --key "$dir/server.key" || continue
  server_pid=$peer_pid
  socks=$(free_port)
  config "$socks" "$peer_port" "$vision" "$password" >"$dir/quarl.json"
  # With kernel copies on, the relay must move the downlink on the raw sockets once Vision has
  # switched to direct copy.
  quarl_env=()
  [ "$name" = tls13-splice ] && quarl_env=(KIVO_ENABLE_SPLICE=1)
  start_quarl "$socks" "quarl-$name.log" || { kill "$server_pid"; continue; }
  socks_fetch "$socks" "$url" --insecure
  # The server writes its record when the connection ends: quarl closes it once curl's flow is
  # over. Stopping quarl before that could cut the connection with unread bytes, a reset the record
  # would show as an error.
  poll_while_alive has_record "$dir/trojan-$name.err" "$server_pid"
  kill "$quarl_pid" 2>/dev/null
  wait "$quarl_pid" 2>/dev/null
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  check_got "$name" "quarl-$name.log"
  why=$(record_holds "$dir/trojan-$name.err" "$check" 2>&1) || fail "$name: $why"
  if [ "$name" = tls13-splice ]; then
    grep -q 'readFrom.*up.*false' "$dir/quarl-$name.log" ||
      fail "$name: the downlink was not moved on the raw sockets: $(grep -c . "$dir/quarl-$name.log") lines"
  fi
  if [ "${name%-splice}" = tls13 ]; then
    grep -q "startDirectCopy" "$dir/quarl-$name.log" ||
      fail "$name: the client did not switch its reading: $(tail -5 "$dir/quarl-$name.log")"
  elif grep -q "startDirectCopy" "$dir/quarl-$name.log"; then
    fail "$name: the client switched its reading without direct copy"
  fi
  grep -q "$password" "$dir/quarl-$name.log" && fail "$name: the password was logged"
done

# ---- a wrong password: the server refuses, nothing reaches nginx ----
if start_peer trojan-wrong /usr/bin/python3 "$peers/trojan_server.py" --password "$password" \
  --cert "$dir/server.pem" --key "$dir/server.key"; then
  server_pid=$peer_pid
  socks=$(free_port)
  config "$socks" "$peer_port" true "not-the-password" >"$dir/quarl.json"
  if start_quarl "$socks" quarl-wrong.log; then
    curl --fail --silent --insecure --max-time 60 --socks5-hostname "127.0.0.1:$socks" \
      -o "$dir/wrong.bin" "https://127.0.0.1:$web13/big.bin" 2>/dev/null &&
      fail "wrong password: the download succeeded"
    kill "$quarl_pid" 2>/dev/null
    wait "$quarl_pid" 2>/dev/null
  fi
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  grep -q "refused: unknown password key" "$dir/trojan-wrong.err" ||
    fail "wrong password: the server did not refuse it: $(cat "$dir/trojan-wrong.err")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
