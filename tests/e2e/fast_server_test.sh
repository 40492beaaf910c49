#!/usr/bin/env bash
# quarl as a local SOCKS proxy whose outbound is the Trojan or the VLESS client over TLS 1.3, in
# front of the C++ test server (tests/peers/fast) and nginx, all on loopback: for each protocol,
# without and with Vision, an HTTPS download from nginx with TLS 1.3 (KIVO_E2E_BYTES, 50 MB by
# default) arrives whole; with Vision the server's record shows the switch to direct copy
# downwards, and without it no frame.
#
#   fast_server_test.sh QUARL FAST_SERVER
set -uo pipefail
quarl=$1
server=$2
here=$(dirname "$0")
. "$here/lib.sh"

command -v curl >/dev/null || skip "curl is not installed"
command -v openssl >/dev/null || skip "openssl is not installed"
[ -x /usr/bin/python3 ] || skip "python3 is not installed"

password=kivo-fast-s3cret
uuid=b831381d-6324-4d53-ad4f-8cda48b30811

protocol() { # trojan|vless, vision (true/false)
  if [ "$1" = trojan ]; then
    echo "{\"@type\": \"type.googleapis.com/kivo.proxy.trojan.TrojanClientConfig\",
           \"password\": \"$password\", \"vision\": $2}"
  else
    local flow=""
    [ "$2" = true ] && flow=xtls-rprx-vision
    echo "{\"@type\": \"type.googleapis.com/kivo.proxy.vless.VlessClientConfig\",
           \"id\": \"$uuid\", \"flow\": \"$flow\"}"
  fi
}

config() { # socks port, server port, protocol, vision
  socks_client_config DEBUG "$1" out <<CONF
    "address": "127.0.0.1", "port": $2,
    "transport": {"tls": {
      "serverName": "proxy.test", "disableSystemRoot": true,
      "rootCas": ["$(base64 -w0 <"$dir/ca.pem")"]
    }},
    "protocol": $(protocol "$3" "$4")
CONF
}

# Checks the record of the one connection that reached a target against a Python expression over
# its fields (`r`); prints the record when it does not hold.
record_holds() { # server log, record prefix, expression
  /usr/bin/python3 - "$@" <<'PY'
import ast, sys
recs = [ast.literal_eval(l.split(": ", 1)[1]) for l in open(sys.argv[1])
        if l.startswith(sys.argv[2] + ": ")]
recs = [r for r in recs if r.get("target")]
if len(recs) != 1:
    sys.exit("%d connections reached a target: %s" % (len(recs), recs))
r = recs[0]
if not eval(sys.argv[3], {}, {"r": r}):
    sys.exit("%s does not hold for %s" % (sys.argv[3], r))
PY
}
has_record() { grep -q "_server: {" "$1"; }

make_ca ca
make_server_cert
make_big
chmod 644 "$dir/server.key"
bytes=$(stat -c %s "$dir/big.bin")
web13=$(free_port)
start_nginx "
  server { listen 127.0.0.1:$web13 ssl; ssl_certificate $dir/server.pem;
           ssl_certificate_key $dir/server.key; ssl_protocols TLSv1.3; root $dir; }" "$web13"

# protocol | vision | what the server's record must show
cases=(
  "trojan false not r['vision'] and r['down_frames'] == 0 and r['down_bytes'] >= $bytes"
  "trojan true r['vision'] and r['down_direct'] and r['down_raw_bytes'] >= $bytes"
  "vless false r['flow'] == '' and not r['writer_direct']"
  "vless true r['flow'] == 'xtls-rprx-vision' and r['writer_direct'] and r['reader_direct']"
)
for c in "${cases[@]}"; do
  read -r proto vision check <<<"$c"
  name="$proto-vision-$vision"
  secret=(--password "$password")
  [ "$proto" = vless ] && secret=(--uuid "$uuid")
  start_peer "$name" "$server" --protocol "$proto" "${secret[@]}" \
    --cert "$dir/server.pem" --key "$dir/server.key" --ciphersuites TLS_AES_128_GCM_SHA256 ||
    continue
  server_pid=$peer_pid
  socks=$(free_port)
  config "$socks" "$peer_port" "$proto" "$vision" >"$dir/quarl.json"
  start_quarl "$socks" "quarl-$name.log" || { kill "$server_pid"; continue; }
  socks_fetch "$socks" "https://127.0.0.1:$web13/big.bin" --insecure
  # The server writes its record when the connection ends: quarl closes it once curl's flow is
  # over. Stopping quarl before that could cut the connection with unread bytes, a reset the record
  # would show as an error.
  poll_while_alive has_record "$dir/$name.err" "$server_pid"
  kill "$quarl_pid" 2>/dev/null
  wait "$quarl_pid" 2>/dev/null
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  check_got "$name" "quarl-$name.log"
  why=$(record_holds "$dir/$name.err" "${proto}_server" "$check and not r['error']" 2>&1) ||
    fail "$name: $why"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all cases passed"
