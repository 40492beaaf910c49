#!/usr/bin/env python3
"""A DNS client that speaks through a SOCKS 5 UDP association, for the end-to-end scripts.

Opens the association over TCP, sends A queries for NAME to the DNS server wrapped in the SOCKS 5
UDP header, and checks each answer: the header names the DNS server as the sender, the reply
matches the query and carries WANT (an IPv4 address, or NXDOMAIN). With --strangers, datagrams
from sockets other than the one that opened the association must not be relayed, and the right
socket must still be answered afterwards.

Exits 0 when every check passes, 1 with a message otherwise.
"""

import argparse
import ipaddress
import os
import re
import select
import socket
import struct
import sys
import time

# Waits here are for the peer's answer (or a log line of the proxy): an event, bounded so that a
# lost datagram fails the test rather than hanging it.
ANSWER_WAIT = 10.0


class Failure(Exception):
    pass


def host_port(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise Failure(f"the proxy closed the control connection after {len(out)} of {n} bytes")
        out += chunk
    return out


def socks_address(host, port):
    return b"\x01" + ipaddress.IPv4Address(host).packed + struct.pack("!H", port)


def read_socks_address(data, at):
    """Returns ((host, port), next offset) of the address at data[at:]."""
    if at >= len(data):
        raise Failure("truncated SOCKS address")
    atyp = data[at]
    at += 1
    if atyp == 1:
        size = 4
    elif atyp == 4:
        size = 16
    elif atyp == 3:
        if at >= len(data):
            raise Failure("truncated SOCKS domain")
        size = data[at]
        at += 1
    else:
        raise Failure(f"unknown SOCKS address type {atyp}")
    if at + size + 2 > len(data):
        raise Failure("truncated SOCKS address")
    raw = data[at : at + size]
    if atyp == 1:
        host = str(ipaddress.IPv4Address(raw))
    elif atyp == 4:
        host = str(ipaddress.IPv6Address(raw))
    else:
        host = raw.decode("ascii", "replace")
    (port,) = struct.unpack("!H", data[at + size : at + size + 2])
    return (host, port), at + size + 2


def associate(proxy, announce):
    """Opens the association; returns (control socket, relay address)."""
    control = socket.create_connection(proxy, timeout=ANSWER_WAIT)
    control.sendall(b"\x05\x01\x00")
    if recv_exact(control, 2) != b"\x05\x00":
        raise Failure("the proxy refused the no-authentication method")
    control.sendall(b"\x05\x03\x00" + socks_address(*announce))
    head = recv_exact(control, 4)
    if head[:2] != b"\x05\x00":
        raise Failure(f"UDP ASSOCIATE refused with status {head[1]}")
    atyp = head[3]
    rest = {1: 6, 4: 18}.get(atyp)
    if rest is None:
        raise Failure(f"unexpected address type {atyp} in the ASSOCIATE reply")
    (host, port), _ = read_socks_address(bytes([atyp]) + recv_exact(control, rest), 0)
    if ipaddress.ip_address(host).is_unspecified:
        host = proxy[0]
    return control, (host, port)


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\x00"


def skip_name(msg, at):
    while True:
        if at >= len(msg):
            raise Failure("truncated name in the DNS reply")
        n = msg[at]
        if n & 0xC0 == 0xC0:
            return at + 2
        if n == 0:
            return at + 1
        at += 1 + n


def build_query(qid, name):
    # Recursion desired, one question, no EDNS.
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + encode_name(name) + b"\x00\x01\x00\x01"


def check_reply(msg, qid, want):
    if len(msg) < 12:
        raise Failure(f"DNS reply of {len(msg)} bytes")
    rid, flags, qd, an, _, _ = struct.unpack("!HHHHHH", msg[:12])
    if rid != qid:
        raise Failure(f"DNS reply id {rid}, query id {qid}")
    if not flags & 0x8000:
        raise Failure("the DNS message is not a reply")
    rcode = flags & 0xF
    if want == "NXDOMAIN":
        if rcode != 3:
            raise Failure(f"DNS rcode {rcode}, want NXDOMAIN")
        return
    if rcode != 0:
        raise Failure(f"DNS rcode {rcode}")
    at = 12
    for _ in range(qd):
        at = skip_name(msg, at) + 4
    found = []
    for _ in range(an):
        at = skip_name(msg, at)
        if at + 10 > len(msg):
            raise Failure("truncated answer record")
        rtype, _, _, rdlen = struct.unpack("!HHIH", msg[at : at + 10])
        at += 10
        if rtype == 1 and rdlen == 4:
            found.append(str(ipaddress.IPv4Address(msg[at : at + 4])))
        at += rdlen
    if want not in found:
        raise Failure(f"the answer holds {found}, want {want}")


def wait_readable(sock, seconds):
    ready, _, _ = select.select([sock], [], [], seconds)
    return bool(ready)


def send_query(sock, relay, dns, name):
    qid = int.from_bytes(os.urandom(2), "big")
    sock.sendto(b"\x00\x00\x00" + socks_address(*dns) + build_query(qid, name), relay)
    return qid


def query(sock, relay, dns, name, want):
    qid = send_query(sock, relay, dns, name)
    if not wait_readable(sock, ANSWER_WAIT):
        raise Failure(f"no answer to {name} from {sock.getsockname()} within {ANSWER_WAIT:.0f} s")
    data, sender = sock.recvfrom(65535)
    if sender != relay:
        raise Failure(f"answer from {sender}, the relay is {relay}")
    if data[:3] != b"\x00\x00\x00":
        raise Failure(f"SOCKS UDP header starts {data[:3].hex()}")
    source, at = read_socks_address(data, 3)
    if source != dns:
        raise Failure(f"the SOCKS header names {source} as the sender, the DNS server is {dns}")
    check_reply(data[at:], qid, want)


def wait_for_drop(log, source, seconds=ANSWER_WAIT):
    """Waits for the proxy's log line that it dropped a datagram of `source`."""
    address = re.escape(f"{source[0]}:{source[1]}")
    pattern = re.compile(r"without association dropped.*" + address + r"\b")
    deadline = time.monotonic() + seconds
    while True:
        with open(log, errors="replace") as f:
            if any(pattern.search(line) for line in f):
                return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--proxy", type=host_port, required=True)
    p.add_argument("--dns", type=host_port, required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--want", required=True, help="an IPv4 address, or NXDOMAIN")
    p.add_argument("--announce", choices=["port", "zero"], default="port",
                   help="announce the UDP socket's own address, or 0.0.0.0:0")
    p.add_argument("--queries", type=int, default=3)
    p.add_argument("--strangers", action="store_true")
    p.add_argument("--closed", action="store_true",
                   help="after the control connection closes, the right socket is not relayed")
    p.add_argument("--log", help="the proxy's log, which names dropped datagrams' sources")
    a = p.parse_args()

    right = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    right.bind(("127.0.0.1", 0))
    announce = right.getsockname() if a.announce == "port" else ("0.0.0.0", 0)
    control, relay = associate(a.proxy, announce)
    for _ in range(a.queries):
        query(right, relay, a.dns, a.name, a.want)

    if a.strangers:
        port = right.getsockname()[1]
        # another port of the client's address | another address with the client's port
        strangers = [("another port", ("127.0.0.1", 0)), ("another address", ("127.0.0.9", port))]
        for what, bind in strangers:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(bind)
            send_query(s, relay, a.dns, a.name)
            if a.log:
                if not wait_for_drop(a.log, s.getsockname()):
                    raise Failure(f"{what}: the proxy did not log dropping {s.getsockname()}")
                grace = 0.2
            else:
                grace = 2.0
            # The right socket is still served, and by then a relayed answer would have come.
            query(right, relay, a.dns, a.name, a.want)
            if wait_readable(s, grace):
                raise Failure(f"{what}: a datagram from {s.getsockname()} was relayed")
            s.close()
    control.close()
    if a.closed:
        if not a.log:
            raise Failure("--closed needs --log")
        # The proxy learns of the close at its own pace: datagrams sent before then may still
        # be relayed, so the sending repeats until one is dropped.
        deadline = time.monotonic() + ANSWER_WAIT
        while True:
            send_query(right, relay, a.dns, a.name)
            if wait_for_drop(a.log, right.getsockname(), 0.1):
                break
            if time.monotonic() > deadline:
                raise Failure("datagrams were still taken after the control connection closed")
    right.close()


if __name__ == "__main__":
    try:
        main()
    except (Failure, OSError) as e:
        print(f"socks5_udp_dns: {e}", file=sys.stderr)
        sys.exit(1)
