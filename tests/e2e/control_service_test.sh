#!/usr/bin/env bash
# The control service of a running `quarl run`, as the user interface drives it: the core listens
# on grpc.sock in the test's folder, and a python3-grpcio client (stubs generated here from
# protos/kivo/grpcservice with grpc_tools) checks the event stream, the statistics and user-log
# streams while curl fetches the 50 MB file from nginx through the SOCKS inbound, a routing-mode
# change that sends the next fetch through dante, an inbound added and removed at run time, and a
# table of faulty requests with their status and text. All on loopback.
#
#   control_service_test.sh QUARL [SOURCE_DIR]
set -uo pipefail
quarl=$1
src=${2:-$(cd "$(dirname "$0")/../.." && pwd)}
. "$(dirname "$0")/lib.sh"

py=/usr/bin/python3
command -v curl >/dev/null || skip "curl is not installed"
"$py" -c "import grpc, grpc_tools" 2>/dev/null || skip "python3-grpcio or python3-grpc-tools missing"
danted=$(command -v danted || echo /usr/sbin/danted)
[ -x "$danted" ] || skip "danted is not installed (scripts/setup installs dante-server)"

# ---- stubs for the python client ----
mkdir -p "$dir/py"
# The service's file and every file it imports, directly or not.
"$py" - "$src/protos" >"$dir/protos.txt" <<'PY'
import re, sys
root, todo, seen = sys.argv[1], ["kivo/grpcservice/grpcservice.proto", "kivo/proxy/socks/socks.proto"], set()
while todo:
    f = todo.pop()
    if f in seen or not f.startswith("kivo/"): continue
    seen.add(f)
    todo += re.findall(r'^import "([^"]+)";', open(root + "/" + f).read(), re.M)
print("\n".join(sorted(seen)))
PY
# Debian's grpc_tools bundles a protoc older than proto3's explicit `optional`, which the schema
# uses; the system's protoc with gRPC's python plugin writes the same modules then.
gen() { # protoc command...
  (cd "$src/protos" && "$@" -I . --python_out="$dir/py" $(cat "$dir/protos.txt") &&
    "$@" -I . --grpc_python_out="$dir/py" ${plugin:+--plugin=protoc-gen-grpc_python=$plugin} \
      kivo/grpcservice/grpcservice.proto) >"$dir/protoc.log" 2>&1
}
if ! gen "$py" -m grpc_tools.protoc; then
  plugin=$(command -v grpc_python_plugin) || skip "no protoc for the stubs: $(tail -2 "$dir/protoc.log")"
  gen protoc || skip "protoc cannot generate the stubs: $(tail -3 "$dir/protoc.log")"
fi
find "$dir/py/kivo" -type d -exec touch {}/__init__.py \;

# ---- peers: nginx with the file, dante as the second way out ----
start_web
dante=$(free_port)
{
  echo "logoutput: $dir/danted.log"
  echo "internal: 127.0.0.1 port = $dante"
  echo "external: 127.0.0.1"
  echo "clientmethod: none"
  echo "socksmethod: none"
  if [ "$(id -u)" -eq 0 ]; then
    echo "user.privileged: root"
    echo "user.unprivileged: nobody"
  fi
  printf 'client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect\n}\n'
  printf 'socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n  log: connect\n}\n'
} >"$dir/danted.conf"
"$danted" -f "$dir/danted.conf" -p "$dir/danted.pid" 2>"$dir/danted.err" &
dante_pid=$!
pids+=("$dante_pid")
wait_listening "$dante" "$dante_pid" ||
  skip "danted did not start: $(cat "$dir/danted.err" "$dir/danted.log" 2>/dev/null)"

# ---- the core ----
socks=$(free_port)
shared=$(free_port)
sock="$dir/grpc.sock"
cat >"$dir/quarl.json" <<CONF
{
  "log": {"logLevel": "INFO", "consoleWriter": true},
  "inboundManager": {"handlers": [{
    "tag": "socks-in", "address": "127.0.0.1", "port": $socks,
    "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}
  }]},
  "outbound": {"handlerMeter": true, "handlers": [
    {"outbound": {"tag": "direct",
      "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}},
    {"outbound": {"tag": "plain",
      "protocol": {"@type": "type.googleapis.com/kivo.proxy.freedom.FreedomConfig"}}},
    {"outbound": {"tag": "dante", "address": "127.0.0.1", "port": $dante,
      "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksClientConfig"}}}
  ]},
  "selectors": {"selectors": [{"tag": "proxy", "selectFromOm": true, "filter": {"tags": ["dante"]}}]},
  "router": {"rules": [{"ruleName": "everything", "matchAll": true, "outboundTag": "plain"}]},
  "grpc": {"address": "$sock"},
  "grpcService": {}
}
CONF
start_quarl "$socks" quarl.log || exit 1
[ -S "$sock" ] || fail "no control socket at $sock"
mode=$(stat -c %a "$sock")
[ "$mode" = 600 ] || fail "the control socket's mode is $mode, not 600"

# ---- the client ----
PYTHONPATH="$dir/py" "$py" - "$sock" "$web" "$socks" "$shared" "$dir" >"$dir/client.out" 2>&1 <<'PY' &
import os, subprocess, sys, threading, time
import grpc
from kivo.grpcservice import grpcservice_pb2 as pb, grpcservice_pb2_grpc as rpc
from kivo.inbound import inbound_pb2
from kivo.proxy.socks import socks_pb2
from kivo.router import router_pb2, selector_pb2

sock, web, socks, shared, folder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
failures = []
def fail(msg):
    print("FAIL:", msg); failures.append(msg)

ch = grpc.insecure_channel("unix:" + sock)
grpc.channel_ready_future(ch).result(timeout=20)
stub = rpc.GrpcServiceStub(ch)
url = "http://127.0.0.1:%d/big.bin" % web

def fetch(port):
    r = subprocess.run(["curl", "--fail", "--silent", "--show-error", "--max-time", "120", "-o",
                        os.path.join(folder, "got.bin"), "--socks5-hostname", "127.0.0.1:%d" % port, url],
                       capture_output=True, text=True)
    return r.returncode, r.stderr

# Communicate: the state of every selector first, then a change.
events = stub.Communicate(pb.CommunicateRequest())
first = next(events)
if first.WhichOneof("message") != "handler_being_used" or first.handler_being_used.selector != "proxy":
    fail("first event: %s" % first)
elif list(first.handler_being_used.tags) != ["dante"]:
    fail("selector proxy uses %s" % list(first.handler_being_used.tags))
f = selector_pb2.SelectorConfig.Filter(tags=["plain"])
stub.UpdateSelectorFilter(pb.UpdateSelectorFilterRequest(tag="proxy", filter=f), timeout=10)
nxt = next(events)
if nxt.WhichOneof("message") != "handler_being_used" or list(nxt.handler_being_used.tags) != ["plain"]:
    fail("event after the filter change: %s" % nxt)
else:
    print("Communicate: %s, then %s" % (list(first.handler_being_used.tags), list(nxt.handler_being_used.tags)))

# The statistics and the user log while curl fetches through the SOCKS inbound.
samples, logs = [], []
start = time.monotonic()
stats = stub.GetStatsStream(pb.GetStatsRequest(interval=3))
def read_stats():
    try:
        for s in stats:
            samples.append((time.monotonic() - start, s))
    except grpc.RpcError:
        pass
ul = stub.UserLogStream(pb.UserLogStreamRequest())
def read_logs():
    try:
        for m in ul:
            logs.append(m)
    except grpc.RpcError:
        pass
threading.Thread(target=read_stats, daemon=True).start()
threading.Thread(target=read_logs, daemon=True).start()
for _ in range(200):
    if samples: break
    time.sleep(0.05)
if not samples or samples[0][0] > 2:
    fail("no statistics sample at once")
else:
    print("first statistics sample after %.2f s, memory %d" % (samples[0][0], samples[0][1].memory))
    if samples[0][1].memory == 0: fail("memory 0")
time.sleep(0.5)  # the user log stream has switched the log on
rc, err = fetch(socks)
if rc != 0: fail("fetch through the SOCKS inbound: %s" % err)
deadline = time.monotonic() + 10
while time.monotonic() < deadline and len(samples) < 3:
    time.sleep(0.1)
up = sum(o.up for _, s in samples for o in s.stats if o.id == "plain")
down = sum(o.down for _, s in samples for o in s.stats if o.id == "plain")
if down < 50 * 1024 * 1024 or up == 0:
    fail("statistics of plain: up %d down %d over %d samples" % (up, down, len(samples)))
else:
    print("statistics of plain: up %d, down %d, connections in the samples %s" %
          (up, down, [s.connections for _, s in samples]))
gaps = [round(b[0] - a[0], 1) for a, b in zip(samples, samples[1:])]
print("sample gaps:", gaps)
routes = [m.route_message for m in logs if m.WhichOneof("message") == "route_message"]
mine = [r for r in routes if r.dst.startswith("127.0.0.1")]
if not mine or mine[0].tag != "plain":
    fail("user log routes: %s" % [(r.dst, r.tag) for r in routes])
else:
    print("user log route: %s -> %s (inbound %s)" % (mine[0].dst, mine[0].tag, mine[0].inbound_tag))

# A new routing mode: the next fetch leaves through dante.
rule = router_pb2.RuleConfig(rule_name="everything", match_all=True, outbound_tag="dante")
stub.ChangeRoutingMode(pb.ChangeRoutingModeRequest(router_config=router_pb2.RouterConfig(rules=[rule])), timeout=20)
before = open(os.path.join(folder, "danted.log")).read().count("connect")
rc, err = fetch(socks)
time.sleep(0.3)
after = open(os.path.join(folder, "danted.log")).read().count("connect")
if rc != 0 or after <= before:
    fail("after ChangeRoutingMode: curl %d %s, dante log lines %d -> %d" % (rc, err, before, after))
else:
    print("after ChangeRoutingMode the fetch went through dante")

# An inbound added at run time carries traffic; an unknown one cannot be removed.
socks_any = inbound_pb2.ProxyInboundConfig(tag="proxyShare", address="127.0.0.1", port=shared)
socks_any.protocol.Pack(socks_pb2.SocksServerConfig())
stub.AddInbound(pb.AddInboundRequest(handler_config=socks_any), timeout=20)
rc, err = fetch(shared)
if rc != 0: fail("fetch through the added inbound: %s" % err)
else: print("the added inbound carries a fetch")
stub.RemoveInbound(pb.RemoveInboundRequest(tag="proxyShare"), timeout=20)
rc, _ = fetch(shared)
if rc == 0: fail("the removed inbound still answers")

# Faults: request -> status and text.
bad = selector_pb2.SelectorConfig.BalanceStrategy.Value("MEMORY") + 40
busy = inbound_pb2.ProxyInboundConfig(tag="busy", address="127.0.0.1", port=socks)
busy.protocol.Pack(socks_pb2.SocksServerConfig())
faults = [
    ("RemoveInbound unknown", lambda: stub.RemoveInbound(pb.RemoveInboundRequest(tag="nope"), timeout=10),
     grpc.StatusCode.UNKNOWN, "failed to remove inbound handler: handler not found"),
    ("SetSubscriptionInterval", lambda: stub.SetSubscriptionInterval(pb.SetSubscriptionIntervalRequest(interval=30), timeout=10),
     grpc.StatusCode.UNKNOWN, "subscription manager is not available"),
    ("SetAutoSubscriptionUpdate", lambda: stub.SetAutoSubscriptionUpdate(pb.SetAutoSubscriptionUpdateRequest(enable=True), timeout=10),
     grpc.StatusCode.UNKNOWN, "subscription manager is not available"),
    ("UpdateSelectorBalancer unknown tag", lambda: stub.UpdateSelectorBalancer(pb.UpdateSelectorBalancerRequest(tag="nope"), timeout=10),
     grpc.StatusCode.UNKNOWN, "selector not found: nope"),
    ("UpdateSelectorBalancer unknown strategy", lambda: stub.UpdateSelectorBalancer(pb.UpdateSelectorBalancerRequest(tag="proxy", balance_strategy=bad), timeout=10),
     grpc.StatusCode.INVALID_ARGUMENT, "unknown balance strategy: %d" % bad),
    ("UpdateSelectorFilter unknown tag", lambda: stub.UpdateSelectorFilter(pb.UpdateSelectorFilterRequest(tag="nope"), timeout=10),
     grpc.StatusCode.UNKNOWN, "selector not found: nope"),
    ("RemoveGeoDomain unknown set", lambda: stub.RemoveGeoDomain(pb.RemoveGeoDomainRequest(domain_set_name="nope"), timeout=10),
     grpc.StatusCode.UNKNOWN, "failed to remove geo domain: domain set nope not found"),
    ("GetRealmStatusStream without realm server", lambda: list(stub.GetRealmStatusStream(pb.GetRealmStatusStreamRequest(), timeout=10)),
     grpc.StatusCode.UNKNOWN, "handler not found: realmServer"),
    ("AddInbound on a port in use", lambda: stub.AddInbound(pb.AddInboundRequest(handler_config=busy), timeout=10),
     grpc.StatusCode.UNKNOWN, None),
]
for name, call, code, text in faults:
    try:
        call()
        fail("%s succeeded" % name)
    except grpc.RpcError as e:
        if e.code() != code or (text is not None and e.details() != text):
            fail("%s: %s %r, want %s %r" % (name, e.code(), e.details(), code, text))
        else:
            print("%s: %s %r" % (name, e.code().name, e.details()))

# The streams end with OK when the core closes: the script ends the core once they are open.
ends = {}
def drain(name, it):
    try:
        for _ in it: pass
        ends[name] = "OK"
    except grpc.RpcError as e:
        ends[name] = "%s %s" % (e.code().name, e.details())
streams = {"Communicate": stub.Communicate(pb.CommunicateRequest()),
           "GetStatsStream": stub.GetStatsStream(pb.GetStatsRequest(interval=1)),
           "UserLogStream": stub.UserLogStream(pb.UserLogStreamRequest())}
threads = [threading.Thread(target=drain, args=kv, daemon=True) for kv in streams.items()]
for t in threads: t.start()
time.sleep(0.5)
open(os.path.join(folder, "streams.open"), "w").close()
for t in threads: t.join(30)
for name in streams:
    if ends.get(name) != "OK": fail("%s at the core's close: %s" % (name, ends.get(name, "still open")))
    else: print("%s ended with OK at the core's close" % name)
sys.exit(1 if failures else 0)
PY
client_pid=$!
pids+=("$client_pid")
has_file() { [ -e "$1" ]; }
poll_while_alive has_file "$dir/streams.open" "$client_pid" || true
poll_while_alive has_file "$dir/streams.open" "$client_pid" || true
kill -TERM "$quarl_pid"
wait "$client_pid"
client_rc=$?
cat "$dir/client.out"
[ "$client_rc" -eq 0 ] || fail "the client found faults (exit $client_rc)"
wait "$quarl_pid"
quarl_rc=$?
[ "$quarl_rc" -eq 0 ] || fail "quarl exited with $quarl_rc: $(tail -5 "$dir/quarl.log")"
[ -e "$sock" ] && fail "the control socket is still there after the core closed"
if [ "$failures" -ne 0 ]; then
  tail -30 "$dir/quarl.log"
  exit 1
fi
echo PASS
