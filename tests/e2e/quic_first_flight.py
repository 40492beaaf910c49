#!/usr/bin/env python3
"""The first flight of a QUIC client, read from a capture by tshark, and two of them compared.

    quic_first_flight.py summary PCAP PORT > OUT.json
        The first connection to PORT: the client's Initials up to the one that completes its
        ClientHello (sizes, connection-id lengths, packet numbers, frame types in order) and its ClientHello
        (suites, extension types, groups, key shares, signature algorithms, ALPN, versions, the
        transport parameters with GREASE identifiers folded into one name).
    quic_first_flight.py compare BROWSER.json OURS.json
        Prints every field in which the two differ; exits 1 when a difference is not among the
        expected ones below (each with its reason), 0 otherwise.
"""
import json
import subprocess
import sys

FIELDS = [
    "frame.number", "udp.srcport", "udp.dstport", "udp.length", "quic.long.packet_type",
    "quic.dcil", "quic.scil", "quic.dcid", "quic.packet_number", "quic.token_length",
    "quic.frame_type", "tls.handshake.type", "tls.handshake.ciphersuite",
    "tls.handshake.extension.type", "tls.handshake.extensions_supported_group",
    "tls.handshake.extensions_key_share_group", "tls.handshake.sig_hash_alg",
    "tls.handshake.extensions_alpn_str", "tls.handshake.extensions.supported_version",
    "tls.quic.parameter.type", "tls.quic.parameter.max_datagram_frame_size",
    "tls.handshake.session_id_length", "tls.handshake.extension.len",
    "quic.packet_number_length",
]

# What the browser sends that our hello leaves out, and why.
EXPECTED = {
    ("extension_types", "only_browser", "51764"):
        "trust anchor identifiers (0xca34): the ids of the browser's own root store, which this "
        "client does not have",
    ("extension_lengths", "differs", "51764: 186 / None"): "the same extension",
}


def is_grease_tp(v):
    return v >= 27 and (v - 27) % 31 == 0


def is_grease16(v):
    return (v & 0x0F0F) == 0x0A0A


def num(s):
    return int(s, 0)


def summary(pcap, port):
    out = subprocess.run(
        ["tshark", "-r", pcap, "-d", "udp.port==%s,quic" % port, "-T", "fields", "-E",
         "separator=|", "-E", "occurrence=a", "-E", "aggregator=,"] +
        sum([["-e", f] for f in FIELDS], []),
        check=True, capture_output=True, text=True).stdout
    rows = [dict(zip(FIELDS, line.split("|"))) for line in out.splitlines() if line]
    first = None
    initials = []
    hello = None
    # The flight ends with the Initial that completes the hello (the server may acknowledge the
    # first before the rest arrives).
    for r in rows:
        if r["udp.dstport"] != str(port) or r["quic.long.packet_type"] != "0":
            continue
        if first is None:
            first = r["quic.dcid"]
        if r["quic.dcid"] != first:
            continue
        initials.append(r)
        if "1" in r["tls.handshake.type"].split(","):
            hello = r
            break
    # Every datagram of that client's that carries an Initial, the flight and the later ones.
    if not initials or hello is None:
        raise SystemExit("no first flight with a ClientHello to port %s in %s" % (port, pcap))
    client_port = initials[0]["udp.srcport"]
    initial_sizes = sorted({int(r["udp.length"]) - 8 for r in rows
                            if r["udp.srcport"] == client_port and r["udp.dstport"] == str(port)
                            and "0" in r["quic.long.packet_type"].split(",")})
    if not initials or hello is None:
        raise SystemExit("no first flight with a ClientHello to port %s in %s" % (port, pcap))

    def kinds(r):
        return [num(t) for t in r["quic.frame_type"].split(",") if t]

    packets = []
    for r in initials:
        k = kinds(r)
        packets.append({
            "udp_length": int(r["udp.length"]) - 8,
            "dcid_len": int(r["quic.dcil"]),
            "scid_len": int(r["quic.scil"]),
            "token_len": int(r["quic.token_length"] or 0),
            "pn": int(r["quic.packet_number"]),
            "pn_len": int(r["quic.packet_number_length"]) + 1,
            "frames": k,
        })
    tp = []
    for t in hello["tls.quic.parameter.type"].split(","):
        v = num(t)
        tp.append("grease" if is_grease_tp(v) else str(v))
    types = [num(t) for t in hello["tls.handshake.extension.type"].split(",")]
    lengths = [int(n) for n in hello["tls.handshake.extension.len"].split(",")]
    exts = [str(t) for t in types if not is_grease16(t)]
    # The body length of each extension but the transport parameters, whose values are the
    # connection's own, and the ECH GREASE one, whose payload takes one of several lengths a
    # multiple of 32 apart in each hello: there, the length modulo 32.
    ext_lengths = {str(t): n for t, n in zip(types, lengths)
                   if not is_grease16(t) and t not in (57, 0xfe0d)}
    ech = [n % 32 for t, n in zip(types, lengths) if t == 0xfe0d]

    def list16(field):
        return [hex(num(v)) for v in hello[field].split(",") if v and not is_grease16(num(v))]

    return {
        "initials": len(packets),
        "udp_lengths": [p["udp_length"] for p in packets],
        "initial_datagram_sizes": initial_sizes,
        "dcid_len": sorted({p["dcid_len"] for p in packets}),
        "scid_len": sorted({p["scid_len"] for p in packets}),
        "token_len": sorted({p["token_len"] for p in packets}),
        "packet_numbers": [p["pn"] for p in packets],
        "packet_number_lengths": [p["pn_len"] for p in packets],
        "frame_kinds": sorted({k for p in packets for k in p["frames"]}),
        # A PADDING run among the other frames rather than only at a packet's end.
        "padding_interleaved": any(0 in p["frames"][:-1] for p in packets),
        "crypto_frames_per_packet_at_least_2": all(p["frames"].count(6) >= 2 for p in packets),
        "frames": [p["frames"] for p in packets],
        "session_id_length": hello["tls.handshake.session_id_length"],
        "cipher_suites": list16("tls.handshake.ciphersuite"),
        "extension_types": sorted(exts, key=int),
        "extension_order": exts,
        "extension_lengths": ext_lengths,
        "ech_grease_length_mod_32": ech,
        "supported_groups": list16("tls.handshake.extensions_supported_group"),
        "key_share_groups": list16("tls.handshake.extensions_key_share_group"),
        "signature_algorithms": list16("tls.handshake.sig_hash_alg"),
        "alpn": hello["tls.handshake.extensions_alpn_str"],
        "supported_versions": list16("tls.handshake.extensions.supported_version"),
        "transport_parameters": sorted(tp, key=lambda x: (x == "grease", int(x) if x != "grease" else 0)),
        "transport_parameter_order": tp,
        "max_datagram_frame_size": hello["tls.quic.parameter.max_datagram_frame_size"],
    }


# Fields that are random in each connection and compared as their kind only.
RANDOM = {"frames", "extension_order", "transport_parameter_order"}


def compare(a_path, b_path):
    a = json.load(open(a_path))
    b = json.load(open(b_path))
    unexpected = 0
    for key in a:
        if key in RANDOM:
            print("  %-36s browser %s\n  %-36s ours    %s" % (key, a[key], "", b.get(key)))
            continue
        if a[key] == b.get(key):
            print("same %-31s %s" % (key, a[key]))
            continue
        if isinstance(a[key], list) and key.endswith("_types"):
            diffs = [("only_browser", v) for v in a[key] if v not in b[key]]
            diffs += [("only_ours", v) for v in b[key] if v not in a[key]]
        elif isinstance(a[key], dict):
            diffs = [("differs", "%s: %s / %s" % (k, a[key].get(k), b[key].get(k)))
                     for k in sorted(set(a[key]) | set(b[key]), key=int)
                     if a[key].get(k) != b[key].get(k)]
        else:
            diffs = [("differs", "%s / %s" % (a[key], b.get(key)))]
        for side, v in diffs:
            reason = EXPECTED.get((key, side, v))
            if reason:
                print("DIFF %-31s %s %s (expected: %s)" % (key, side, v, reason))
            else:
                unexpected += 1
                print("DIFF %-31s %s %s (UNEXPECTED)" % (key, side, v))
    return 1 if unexpected else 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "summary":
        json.dump(summary(sys.argv[2], sys.argv[3]), sys.stdout, indent=1)
        print()
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
