"""The lab's server program: the build's `quarl`, given the configuration a deployment writes.

A deployment writes the server program's configuration (inbounds, multi-inbounds, outbounds,
router, policy, log, geo and DNS at the top level); `quarl run` reads the core's, where the
inbounds sit under the inbound manager and the outbounds under the outbound settings. This turns
the first into the second, so that the scenario's server runs what the desktop saved and nothing
else.

quarl runs single inbounds, and of the server protocols it serves the SOCKS, HTTP and Hysteria 2
ones: each multi-inbound becomes, on its first port, a Hysteria 2 inbound for its Hysteria 2 entry
(QUIC, over UDP) and one inbound for its SOCKS and HTTP entries (tried in their order) with its
first transport and first security layer, each with the multi-inbound's users. Its other
protocols (VMess, Trojan, AnyTLS) have no server in quarl and are left out: of the nodes an
"All in One" deployment makes, the Hysteria 2 one reaches the lab's server. The accounts list of the server's configuration has no place in the core's and is left out
(the inbounds carry their own users).

    python3 server_core_config.py SERVER_CONFIG CORE_CONFIG
"""

import json
import sys

CARRIED = ("router", "policy", "log", "geo", "dns")
HYSTERIA2 = "type.googleapis.com/kivo.proxy.hysteria.Hysteria2ServerConfig"
TCP_SERVED = ("type.googleapis.com/kivo.proxy.socks.SocksServerConfig",
              "type.googleapis.com/kivo.proxy.http.HttpServerConfig")
TRANSPORTS = ("websocket", "http", "grpc", "httpupgrade", "splithttp", "tcp")


def single_inbounds(multi):
    """The inbounds quarl runs for a multi-inbound."""
    base = {key: multi[key] for key in ("address", "tag", "users") if key in multi}
    ports = multi.get("ports") or []
    if ports:
        base["port"] = ports[0]
    out = []
    for protocol in multi.get("protocols", []):
        if protocol.get("@type") == HYSTERIA2:
            out.append(dict(base, tag=base.get("tag", "") + "-hysteria2", protocol=protocol))
    tcp = [p for p in multi.get("protocols", []) if p.get("@type") in TCP_SERVED]
    if not tcp:
        return out
    single = dict(base, protocols=tcp)
    transport = {}
    for protocol in multi.get("transportProtocols", [])[:1]:
        for kind in TRANSPORTS:
            if kind in protocol:
                transport[kind] = protocol[kind]
    for security in multi.get("securityConfigs", [])[:1]:
        for kind in ("tls", "reality"):
            if kind in security:
                transport[kind] = security[kind]
    if "socket" in multi:
        transport["socket"] = multi["socket"]
    if transport:
        single["transport"] = transport
    return [single] + out


def core_config(server):
    core = {key: server[key] for key in CARRIED if key in server}
    handlers = list(server.get("inbounds", []))
    for multi in server.get("multiInbounds", []):
        handlers += single_inbounds(multi)
    if handlers:
        core["inboundManager"] = {"handlers": handlers}
    if server.get("outbounds"):
        core["outbound"] = {"handlers": server["outbounds"]}
    return core


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        server = json.load(f)
    if not isinstance(server, dict):
        print("the server configuration is not an object", file=sys.stderr)
        return 1
    with open(argv[2], "w") as f:
        json.dump(core_config(server), f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
