"""A gRPC client of the application API server in quarl.so, as the desktop talks to it.

Started by api_test.sh, which starts the peers (nginx, dante) and hands their ports over in the
environment. The library is loaded by api_host (a C host); this client presents the certificate of
the library's GenerateTls and pins the server certificate that the server wrote beside its socket.
"""

import ctypes
import ctypes.util
import glob
import hashlib
import importlib
import json
import os
import select
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import threading
import time

STUBS = os.environ["API_STUBS"]
sys.path.insert(0, STUBS)

import grpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402

# Every message module, so that the Any types of the node configurations resolve.
for path in glob.glob(os.path.join(STUBS, "kivo", "**", "*_pb2.py"), recursive=True):
    importlib.import_module(os.path.relpath(path, STUBS)[:-3].replace(os.sep, "."))
from kivo.api import api_pb2, api_pb2_grpc  # noqa: E402
from kivo.common.geo import geo_pb2 as cgeo_pb2  # noqa: E402
from kivo.geo import geo_pb2  # noqa: E402
from kivo.outbound import outbound_pb2  # noqa: E402
from kivo.transport.security.tls import tls_pb2  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, x25519  # noqa: E402
import base64  # noqa: E402
import datetime  # noqa: E402

DIR = os.environ["TEST_DIR"]
WEB = int(os.environ["WEB_PORT"])
DANTE = int(os.environ["DANTE_PORT"])
UPLOAD = int(os.environ["UPLOAD_PORT"])
STRANGER = int(os.environ["STRANGER_PORT"])
CLOSED = int(os.environ["CLOSED_PORT"])
QUIC = int(os.environ.get("QUIC_PORT") or 0)
FIXTURES = os.environ["FIXTURES"]
CLEAN_DB = os.environ["CLEAN_DB"]

failures = []


def check(cond, what):
    if cond:
        print("ok   " + what)
    else:
        print("FAIL " + what)
        failures.append(what)


class Host:
    """api_host over quarl.so, one command per line."""

    def __init__(self):
        self.p = subprocess.Popen(
            [os.environ["API_HOST"], os.environ["QUARL_SO"]],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )

    def cmd(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().rstrip("\n")

    def tls(self):
        r = self.cmd("tls")
        assert r.startswith("ok "), r
        c = tls_pb2.Certificate()
        c.ParseFromString(bytes.fromhex(r[3:]))
        return c

    def start(self, config):
        return self.cmd("start " + config.SerializeToString().hex())

    def fds(self):
        return int(self.cmd("fds")[3:])

    def quit(self):
        self.cmd("quit")
        # A memory checker wrapped around the host reports through its exit status.
        rc = self.p.wait(timeout=120)
        check(rc == 0, "the host ends cleanly (status %d)" % rc)


def stub_for(sock, cert_pem, key_pem, server_pem):
    creds = grpc.ssl_channel_credentials(
        root_certificates=server_pem, private_key=key_pem, certificate_chain=cert_pem
    )
    ch = grpc.secure_channel(
        "unix:" + sock, creds, options=[("grpc.ssl_target_name_override", "quarlapi")]
    )
    return ch, api_pb2_grpc.ApiStub(ch)


def rpc_error(fn, *args, **kw):
    try:
        fn(*args, **kw)
    except grpc.RpcError as e:
        return e
    return None


def socks_node(tag, port=DANTE):
    return json_format.ParseDict(
        {
            "outbound": {
                "tag": tag,
                "transport": {"tcp": {}},
                "address": "127.0.0.1",
                "port": port,
                "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksClientConfig"},
            }
        },
        outbound_pb2.HandlerConfig(),
    )


def self_signed(cn="stranger"):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, cn)])
    now = datetime.datetime.utcnow()
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .sign(key, hashes.SHA256())
    )
    return (
        cert.public_bytes(serialization.Encoding.PEM),
        key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        ),
    )


# ---- inotify, to see the order in which the server's files appear ----
libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
IN_CREATE, IN_MOVED_TO = 0x100, 0x80


def watch_dir(path):
    fd = libc.inotify_init1(os.O_NONBLOCK)
    assert fd >= 0
    assert libc.inotify_add_watch(fd, path.encode(), IN_CREATE | IN_MOVED_TO) >= 0
    return fd


def read_events(fd, until_name, bound=20.0):
    """Names created or moved into the folder, in order, until `until_name` appeared."""
    names, deadline, buf = [], time.monotonic() + bound, b""
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.2)
        if not r:
            continue
        try:
            buf += os.read(fd, 65536)
        except BlockingIOError:
            continue
        while len(buf) >= 16:
            _, mask, _, n = struct.unpack("iIII", buf[:16])
            name = buf[16 : 16 + n].rstrip(b"\0").decode()
            buf = buf[16 + n :]
            names.append((name, mask))
            if name == until_name:
                return names
    return names


def main():
    host = Host()
    client = host.tls()
    cert_pem, key_pem = bytes(client.certificate), bytes(client.key)

    sockdir = os.path.join(DIR, "sock1")
    os.mkdir(sockdir)
    sock = os.path.join(sockdir, "quarlapi.sock")
    crt = sock + ".crt"
    db = os.path.join(DIR, "ui.db")
    shutil.copy(CLEAN_DB, db)
    geoip = os.path.join(DIR, "geoip.dat")
    write_geo_fixtures(geoip)

    # The certificate file is whole before the socket exists: the watcher sees it first, and at
    # the moment the socket appears the file parses.
    wfd = watch_dir(sockdir)
    seen_at_socket = {}

    def watch():
        events = read_events(wfd, "quarlapi.sock")
        seen_at_socket["events"] = events
        try:
            seen_at_socket["crt"] = open(crt, "rb").read()
        except OSError:
            seen_at_socket["crt"] = b""

    t = threading.Thread(target=watch)
    t.start()
    config = api_pb2.ApiServerConfig(
        listen_addr=sock, client_cert=cert_pem, db_path=db, geoip_path=geoip
    )
    check(host.start(config) == "ok", "StartApiServer with GenerateTls's certificate")
    t.join()
    names = [n for n, _ in seen_at_socket.get("events", [])]
    check(
        "quarlapi.sock.crt" in names and names.index("quarlapi.sock.crt") < names.index("quarlapi.sock"),
        "the certificate file appears before the socket: %s" % names,
    )
    moved = [m for n, m in seen_at_socket.get("events", []) if n == "quarlapi.sock.crt"]
    check(moved and moved[0] & IN_MOVED_TO, "the certificate file is renamed into place")
    try:
        x509.load_pem_x509_certificate(seen_at_socket.get("crt", b""))
        whole = True
    except ValueError:
        whole = False
    check(whole, "the certificate file is complete when the socket appears")
    check(os.stat(crt).st_mode & 0o777 == 0o600, "the certificate file has mode 0600")
    server_pem = open(crt, "rb").read()

    if os.environ.get("API_ONLY_RESTARTS"):
        # For a run under a memory checker: only the restarts during a speed test.
        restarts(host, sock, cert_pem, key_pem)
        host.quit()
        sys.exit(1 if failures else 0)
    ch, api = stub_for(sock, cert_pem, key_pem, server_pem)
    if os.environ.get("API_ONLY_BENCH"):
        # Figures only, for profiling the node test: the latency benchmark and nothing else.
        bench_usable(api, rounds=int(os.environ.get("API_BENCH_ROUNDS", "30")))
        ch.close()
        host.quit()
        sys.exit(0)
    refusals(sock, cert_pem, key_pem, server_pem)
    frame(api)
    links(api)
    keys(api)
    geo_rpcs(api, geoip)
    node_tests(api)
    if shutil.which("curl"):
        bench_usable(api)
    downloads(api, db)
    upload(api)
    ch.close()

    # A restart elsewhere stops this server: its socket and certificate go.
    sock2 = os.path.join(DIR, "quarlapi2.sock")
    check(host.start(api_pb2.ApiServerConfig(listen_addr=sock2, client_cert=cert_pem)) == "ok",
          "a second StartApiServer")
    check(not os.path.exists(crt) and not os.path.exists(sock), "Stop removes the socket and .crt")
    check(os.path.exists(sock2 + ".crt"), "the new server wrote its certificate")
    restarts(host, sock2, cert_pem, key_pem)
    host.quit()
    # The library's stop at the end of the process is a Stop too.
    check(not os.path.exists(sock2 + ".crt") and not os.path.exists(sock2),
          "the host's exit removes the socket and .crt")
    if failures:
        print("%d failures" % len(failures))
        sys.exit(1)
    print("all checks passed")


def refusals(sock, cert_pem, key_pem, server_pem):
    other_cert, other_key = self_signed()
    _, wrong_key = self_signed("other key")
    cases = [
        ("no client certificate", grpc.ssl_channel_credentials(root_certificates=server_pem)),
        (
            "another self-signed certificate",
            grpc.ssl_channel_credentials(server_pem, other_key, other_cert),
        ),
        (
            "the pinned certificate with another key",
            grpc.ssl_channel_credentials(server_pem, wrong_key, cert_pem),
        ),
    ]
    for what, creds in cases:
        ch = grpc.secure_channel(
            "unix:" + sock, creds, options=[("grpc.ssl_target_name_override", "quarlapi")]
        )
        e = rpc_error(
            api_pb2_grpc.ApiStub(ch).UpdateTmStatus, api_pb2.UpdateTmStatusRequest(on=True), timeout=5
        )
        check(e is not None and e.code() in (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.DEADLINE_EXCEEDED),
              "refused: %s (%s)" % (what, e and e.code()))
        ch.close()
    # The pinned certificate gets in although it is self-signed and marked for server
    # authentication only: the server compares it, it checks no chain or purpose.
    _, good = stub_for(sock, cert_pem, key_pem, server_pem)
    check(good.UpdateTmStatus(api_pb2.UpdateTmStatusRequest(on=True), timeout=10) is not None,
          "accepted: the pinned certificate")


def frame(api):
    for on in (True, False):
        r = api.UpdateTmStatus(api_pb2.UpdateTmStatusRequest(on=on), timeout=10)
        check(r == api_pb2.Receipt(), "UpdateTmStatus(%s) answers an empty receipt" % on)
    later = [
        ("AddInbound", api.AddInbound, api_pb2.AddInboundRequest()),
        ("StartMacSystemProxy", api.StartMacSystemProxy, api_pb2.StartMacSystemProxyRequest()),
        ("StopMacSystemProxy", api.StopMacSystemProxy, api_pb2.StopMacSystemProxyRequest()),
    ]
    for name, fn, req in later:
        e = rpc_error(fn, req, timeout=10)
        check(e is not None and e.code() == grpc.StatusCode.UNIMPLEMENTED
              and e.details() == "method %s not implemented" % name,
              "%s answers UNIMPLEMENTED with its name" % name)
    # Refused before anything is dialled.
    for name, fn, req in [("ServerAction", api.ServerAction, api_pb2.ServerActionRequest()),
                          ("PelmorStatus", api.PelmorStatus, api_pb2.PelmorStatusRequest()),
                          ("Kivo", api.Kivo, api_pb2.KivoRequest(start=True)),
                          ("ServerConfig", api.ServerConfig, api_pb2.ServerConfigRequest()),
                          ("ServerConfigJson", api.ServerConfigJson, api_pb2.ServerConfigRequest()),
                          ("UpdateServerConfig", api.UpdateServerConfig,
                           api_pb2.UpdateServerConfigRequest()),
                          ("UpdateServerConfigJson", api.UpdateServerConfigJson,
                           api_pb2.UpdateServerConfigJsonRequest()),
                          ("Deploy", api.Deploy, api_pb2.DeployRequest())]:
        e = rpc_error(fn, req, timeout=10)
        check(e is not None and e.code() == grpc.StatusCode.INVALID_ARGUMENT
              and e.details() == "ssh_config is required",
              "%s without ssh_config is an invalid argument" % name)
    e = rpc_error(api.InboundConfigToOutboundConfig,
                  api_pb2.InboundConfigToOutboundConfigRequest(server_name="srv"), timeout=10)
    check(e is not None and e.code() == grpc.StatusCode.INVALID_ARGUMENT
          and e.details() == "inbound or multi_inbound is required",
          "InboundConfigToOutboundConfig without an inbound is an invalid argument")
    # Nothing listens on loopback's port 1: the key exchange's failure comes back as it is.
    e = rpc_error(api.GetServerPublicKey, api_pb2.GetServerPublicKeyRequest(
        ssh_config=api_pb2.ServerSshConfig(address="127.0.0.1", port=1)), timeout=20)
    check(e is not None and e.details().startswith("failed to ssh.Dial: "),
          "GetServerPublicKey reports a failed key exchange")
    for req, text in [(api_pb2.MonitorServerRequest(interval=1), "ssh_config is required"),
                      (api_pb2.MonitorServerRequest(ssh_config=api_pb2.ServerSshConfig(
                          address="127.0.0.1", port=1)), "interval must be at least 1 second")]:
        e = rpc_error(lambda: list(api.MonitorServer(req, timeout=10)))
        check(e is not None and e.code() == grpc.StatusCode.INVALID_ARGUMENT
              and e.details() == text, "MonitorServer refuses: " + text)
    for name, fn, req, text in [
            ("StartFileSend", api.StartFileSend, api_pb2.StartFileSendRequest(),
             "realm_url is required"),
            ("StartFileReceive", api.StartFileReceive, api_pb2.StartFileReceiveRequest(),
             "inbound is required")]:
        e = rpc_error(lambda: list(fn(req, timeout=10)))
        check(e is not None and e.code() == grpc.StatusCode.INVALID_ARGUMENT
              and e.details() == text, "%s (stream) refuses an empty request: %s" % (name, text))
    from kivo.log import logger_pb2
    log_path = os.path.join(DIR, "api.log")
    r = api.SetLog(logger_pb2.LoggerConfig(log_level=logger_pb2.DEBUG, file_path=log_path),
                   timeout=10)
    check(r == api_pb2.Receipt(), "SetLog to a file answers an empty receipt")
    api.UpdateTmStatus(api_pb2.UpdateTmStatusRequest(on=True), timeout=10)
    e = rpc_error(api.SetLog, logger_pb2.LoggerConfig(
        log_level=logger_pb2.DEBUG, file_path=os.path.join(DIR, "no", "such", "dir", "x.log")),
        timeout=10)
    check(e is not None and e.details().startswith("failed to open log file: "),
          "SetLog to an unwritable path: %s" % (e and e.details()))
    check(os.path.exists(log_path), "SetLog made its file")
    api.SetLog(logger_pb2.LoggerConfig(log_level=logger_pb2.ERROR), timeout=10)
    e = rpc_error(api.DefaultNICHasGlobalV6, api_pb2.DefaultNICHasGlobalV6Request(), timeout=10)
    check(e is not None and e.details() == "default nic monitor not set",
          "DefaultNICHasGlobalV6 without binding: %s" % (e and e.details()))


def port_of(h):
    """The node's port: `port`, else the first of its ranges (a link may carry a range)."""
    if h.port:
        return h.port
    return getattr(h.ports[0], "from") if h.ports else 0


def golden_counts(name):
    g = json.load(open(os.path.join(FIXTURES, name)))
    return len(g["configs"]), len(g["failed"])


def links(api):
    for body, golden in [("links_lf.txt", "links_lf.golden.json"),
                         ("clash_full.yaml", "clash_full.golden.json")]:
        data = open(os.path.join(FIXTURES, body)).read()
        r = api.Decode(api_pb2.DecodeRequest(data=data), timeout=30)
        want = golden_counts(golden)
        check((len(r.handlers), len(r.failed_nodes)) == want,
              "Decode %s: %d nodes, %d failed lines (want %s)" % (body, len(r.handlers),
                                                                 len(r.failed_nodes), want))
        urls = api.ToUrl(api_pb2.ToUrlRequest(outbound_confogs=r.handlers), timeout=30)
        check(len(urls.urls) + len(urls.failed_nodes) == len(r.handlers),
              "ToUrl %s: every node is a link or a failed tag" % body)
        back = api.Decode(api_pb2.DecodeRequest(data="\n".join(urls.urls)), timeout=30)
        check(len(back.handlers) == len(urls.urls) and not back.failed_nodes,
              "ToUrl %s reads back: %d links, %d nodes" % (body, len(urls.urls), len(back.handlers)))
        # The VLESS writer escapes the name as a query component, which the reader takes back
        # with "+" for each blank (its own unit test holds that form).
        by_tag = {h.tag: h for h in r.handlers}
        by_tag.update({h.tag.replace(" ", "+"): h for h in r.handlers})
        same = all(by_tag.get(h.tag) is not None and by_tag[h.tag].address == h.address
                   and port_of(by_tag[h.tag]) == port_of(h) and by_tag[h.tag].protocol.type_url ==
                   h.protocol.type_url for h in back.handlers)
        diff = [(h.tag, h.address, h.port, h.protocol.type_url) for h in back.handlers
                if not (by_tag.get(h.tag) is not None and by_tag[h.tag].address == h.address
                        and port_of(by_tag[h.tag]) == port_of(h))]
        check(same, "ToUrl %s: the links read back as the same servers %s" % (body, diff))
    extra = api.Decode(api_pb2.DecodeRequest(data="trojan://pw@198.51.100.1:443#t",
                                             share_link_query_extra={"sni": "x.example"}), timeout=10)
    check(len(extra.handlers) == 1, "Decode with extra query parameters")


def keys(api):
    r = api.GenerateCert(api_pb2.GenerateCertRequest(domain="node.example"), timeout=30)
    cert = x509.load_pem_x509_certificate(r.cert)
    key = serialization.load_pem_private_key(r.key, password=None)
    check(r.key.startswith(b"-----BEGIN PRIVATE KEY-----"), "GenerateCert's key is a PRIVATE KEY block")
    check(key.public_key().public_numbers() == cert.public_key().public_numbers(),
          "python3-cryptography reads the pair and the key matches")
    der = cert.public_bytes(serialization.Encoding.DER)
    check(r.cert_hash == hashlib.sha256(der).digest(), "cert_hash is the SHA-256 of the DER")
    san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    check(san.get_values_for_type(x509.DNSName) == ["node.example"], "the DNS name is the domain")
    span = cert.not_valid_after - cert.not_valid_before
    check(abs(span.total_seconds() - 2 * 8760 * 3600) < 5, "valid 365 days either side")
    paths = {"crt": os.path.join(DIR, "gen.crt"), "key": os.path.join(DIR, "gen.key")}
    open(paths["crt"], "wb").write(r.cert)
    open(paths["key"], "wb").write(r.key)
    ok1 = subprocess.run(["openssl", "x509", "-in", paths["crt"], "-noout"]).returncode == 0
    ok2 = subprocess.run(["openssl", "pkey", "-in", paths["key"], "-noout"]).returncode == 0
    check(ok1 and ok2, "openssl reads the certificate and the key")
    d = api.GetCertDomain(api_pb2.GetCertDomainRequest(cert=r.cert), timeout=10)
    check(d.domain == "node.example", "GetCertDomain gives the domain back")
    cn_only, _ = self_signed("cn.example")
    d = api.GetCertDomain(api_pb2.GetCertDomainRequest(cert=cn_only), timeout=10)
    check(d.domain == "cn.example", "GetCertDomain falls back to the common name")
    e = rpc_error(api.GetCertDomain, api_pb2.GetCertDomainRequest(cert=b"junk"), timeout=10)
    check(e is not None and e.details() == "failed to decode PEM block", "GetCertDomain of junk")

    ech = api.GenerateECH(api_pb2.GenerateECHRequest(domain="public.example"), timeout=10)
    cfg = ech.config
    check(struct.unpack(">H", cfg[:2])[0] == len(cfg) - 2, "ECH config list: its length prefix")
    check(cfg[2:4] == b"\xfe\x0d", "ECH configuration version 0xfe0d")
    check(b"public.example" in cfg, "ECH configuration names the public name")
    check(ech.key[:2] == b"\x00\x20" and ech.key[36:] == cfg[2:], "ECH key set layout")
    priv = x25519.X25519PrivateKey.from_private_bytes(ech.key[2:34])
    pub = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    check(pub in cfg, "ECH configuration holds the public key of the key set's private key")
    # The shell around this test serves with the key set and connects with the configuration.
    with open(os.path.join(DIR, "ech_key.b64"), "w") as f:
        f.write(base64.b64encode(ech.key).decode())
    with open(os.path.join(DIR, "ech_config.b64"), "w") as f:
        f.write(base64.b64encode(cfg).decode())

    pairs = [api.GenerateX25519KeyPair(api_pb2.GenerateX25519KeyPairRequest(), timeout=10)
             for _ in range(2)]
    check(pairs[0].pri != pairs[1].pri, "two X25519 pairs differ")
    for p in pairs:
        raw = base64.urlsafe_b64decode(p.pri + "=")
        k = x25519.X25519PrivateKey.from_private_bytes(raw)
        got = base64.urlsafe_b64encode(k.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)).rstrip(b"=").decode()
        check(len(p.pub) == 43 and len(p.pri) == 43 and got == p.pub,
              "python3-cryptography derives the same public key")


def write_geo_fixtures(geoip):
    lst = cgeo_pb2.GeoIPList()
    nl = lst.entry.add(country_code="NL")
    nl.cidr.add(ip=bytes([192, 0, 2, 0]), prefix=24)
    us = lst.entry.add(country_code="US")
    us.cidr.add(ip=bytes([198, 51, 100, 0]), prefix=24)
    us.cidr.add(ip=bytes.fromhex("20010db8000000000000000000000000"), prefix=32)
    long_code = lst.entry.add(country_code="PRIVATE")
    long_code.cidr.add(ip=bytes([203, 0, 113, 0]), prefix=24)
    open(geoip, "wb").write(lst.SerializeToString())
    site = cgeo_pb2.GeoSiteList()
    cn = site.entry.add(country_code="CN")
    cn.domain.add(type=cgeo_pb2.Domain.Domain if hasattr(cgeo_pb2.Domain, "Domain") else 2,
                  value="example.cn")
    ads = site.entry.add(country_code="ADS")
    ads.domain.add(value="ads.example")
    open(os.path.join(DIR, "geosite.dat"), "wb").write(site.SerializeToString())


def geo_rpcs(api, geoip):
    r = api.GeoIP(api_pb2.GeoIPRequest(ips=["192.0.2.7", "2001:db8::1", "203.0.113.9",
                                            "10.0.0.1", "not an ip"]), timeout=10)
    check(list(r.countries) == ["NL", "US", "", "", ""], "GeoIP: %s" % list(r.countries))
    dst_site = os.path.join(DIR, "out_site.dat")
    dst_ip = os.path.join(DIR, "out_ip.dat")
    api.ProcessGeoFiles(api_pb2.ProcessGeoFilesRequest(
        geosite_codes=["ADS"], geoip_codes=["NL"], geosite_path=os.path.join(DIR, "geosite.dat"),
        geoip_path=geoip, dst_geosite_path=dst_site, dst_geoip_path=dst_ip), timeout=30)
    got_ip = cgeo_pb2.GeoIPList()
    got_ip.ParseFromString(open(dst_ip, "rb").read())
    got_site = cgeo_pb2.GeoSiteList()
    got_site.ParseFromString(open(dst_site, "rb").read())
    check([e.country_code for e in got_ip.entry] == ["NL"]
          and [e.country_code for e in got_site.entry] == ["ADS"],
          "ProcessGeoFiles keeps the requested codes")
    before = os.stat(dst_site).st_mtime_ns
    e = rpc_error(api.ProcessGeoFiles, api_pb2.ProcessGeoFilesRequest(
        geosite_codes=["NOPE"], geosite_path=os.path.join(DIR, "geosite.dat"), geoip_path=geoip,
        dst_geosite_path=dst_site, dst_geoip_path=dst_ip), timeout=30)
    check(e is not None and os.stat(dst_site).st_mtime_ns == before,
          "ProcessGeoFiles with a missing code fails and touches nothing")
    r = api.ParseGeoIPConfig(api_pb2.ParseGeoIPConfigRequest(
        config=geo_pb2.GeoIPConfig(filepath=geoip, codes=["US"])), timeout=10)
    check(len(r.cidrs) == 2, "ParseGeoIPConfig gives the code's prefixes")
    r = api.ParseGeositeConfig(api_pb2.ParseGeositeConfigRequest(
        config=geo_pb2.GeositeConfig(filepath=os.path.join(DIR, "geosite.dat"), codes=["CN"])),
        timeout=10)
    check([d.value for d in r.domains] == ["example.cn"], "ParseGeositeConfig gives the domains")
    yaml_rules = open(os.path.join(FIXTURES, "..", "..", "..", "..", "common", "clashconfig",
                                   "testdata", "mixed.yaml"), "rb").read()
    r = api.ParseClashRuleFile(api_pb2.ParseClashRuleFileRequest(content=yaml_rules), timeout=10)
    check(len(r.domains) + len(r.cidrs) + len(r.app_ids) > 0, "ParseClashRuleFile reads rules")


def node_tests(api):
    r = api.HandlerUsable(api_pb2.HandlerUsableRequest(handler=socks_node("dante")), timeout=60)
    check(r.ping > 0, "HandlerUsable through dante: ping %d" % r.ping)
    r = api.HandlerUsable(api_pb2.HandlerUsableRequest(handler=socks_node("closed", CLOSED)),
                          timeout=60)
    check(r.ping == -1, "HandlerUsable of an unreachable node: %d" % r.ping)
    bad = outbound_pb2.HandlerConfig()
    r = api.HandlerUsable(api_pb2.HandlerUsableRequest(handler=bad), timeout=60)
    check(r.ping == -1, "HandlerUsable of an empty configuration: %d" % r.ping)

    r = api.HandlerCountryTest(api_pb2.HandlerCountryTestRequest(handler=socks_node("c")),
                               timeout=60)
    check((r.ip, r.country) == ("192.0.2.1", "NL"), "HandlerCountryTest: %s %s" % (r.ip, r.country))

    r = api.RttTest(api_pb2.RttTestRequest(addr="127.0.0.1", port=WEB), timeout=30)
    check(r.ping >= 1, "RttTest over TCP to nginx: %d ms" % r.ping)
    # A closed TCP port whose UDP side answers: the QUIC probe's datagram gets an answer.
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", CLOSED))

    def answer():
        data, peer = udp.recvfrom(65536)
        udp.sendto(b"\x00" * 32, peer)

    t = threading.Thread(target=answer)
    t.start()
    r = api.RttTest(api_pb2.RttTestRequest(addr="127.0.0.1", port=CLOSED), timeout=30)
    t.join(timeout=10)
    udp.close()
    check(r.ping >= 1, "RttTest with TCP closed: the UDP answer, %d ms" % r.ping)
    if QUIC:
        # gtlsserver on a port with nothing on TCP: the answer to the probe's QUIC Initial.
        log = os.path.join(DIR, "gtlsserver.log")
        r = api.RttTest(api_pb2.RttTestRequest(addr="127.0.0.1", port=QUIC), timeout=30)
        got = open(log, errors="replace").read()
        # gtlsserver closes the probe's connection in its own Initial (the probe's hello is not a
        # whole handshake's); that datagram is the answer the probe times.
        sent = [l for l in got.splitlines() if " pkt tx " in l and "type=Initial" in l]
        check(r.ping >= 1 and sent,
              "RttTest with TCP closed: gtlsserver's QUIC answer, %d ms" % r.ping)

    # 250 nodes through dante against nginx's speed-test path: every tag answered, and nginx never
    # sees more than a batch at once.
    open(os.path.join(DIR, "speed_access.log"), "w").close()
    nodes = [socks_node("n%03d" % i) for i in range(250)]
    nodes[7] = outbound_pb2.HandlerConfig()  # one that cannot be built
    answers = list(api.SpeedTest(api_pb2.SpeedTestRequest(handlers=nodes, size=20000), timeout=300))
    tags = sorted(a.tag for a in answers)
    check(len(answers) == 250, "SpeedTest: %d answers for 250 nodes" % len(answers))
    check(all(a.down > 0 for a in answers if a.tag != ""), "SpeedTest: every node measured")
    check([a.down for a in answers if a.tag == ""] == [-1], "SpeedTest: the broken node gives -1")
    check(len(set(tags)) == 250 - 1 + 1, "SpeedTest: one answer per node")
    lines = open(os.path.join(DIR, "speed_access.log")).read().split()
    active = [int(x) for x in lines if x.isdigit()]
    check(active and max(active) <= 100 + 1,
          "SpeedTest: at most 100 at a time at nginx (max %s)" % (max(active) if active else None))
    check(all("bytes=20000" in q for q in open(os.path.join(DIR, "speed_query.log")).read().split()),
          "SpeedTest asks for the requested size")


def bench_usable(api, rounds=30):
    """Figures only: HandlerUsable through dante beside curl through the same dante to nginx.

    The kinds take turns within each round, so that every one sees the same machine: on a busy
    machine a thread that wakes waits for a free core, and a run of one kind after another would
    give whichever ran in a quiet moment the better figure. Beside them, an empty RPC (the frame)
    and the same SOCKS exchange from this process with plain sockets (what dante itself takes)."""
    req = api_pb2.HandlerUsableRequest(handler=socks_node("bench"))
    empty = api_pb2.UpdateTmStatusRequest(on=False)

    def timed(call):
        t = time.perf_counter()
        r = call()
        return (time.perf_counter() - t) * 1000, r

    def curl_once():
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", "-x",
                              "socks5h://127.0.0.1:%d" % DANTE, "http://127.0.0.1:%d/" % WEB],
                             capture_output=True, text=True)
        return float(out.stdout) * 1000 if out.returncode == 0 else None

    def plain_socks():
        with socket.create_connection(("127.0.0.1", DANTE), timeout=5) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(b"\x05\x01\x00")
            s.recv(2)
            s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                      WEB.to_bytes(2, "big"))
            s.recv(10)
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            s.recv(4096)

    rpc, pings, floor, curl, plain = [], [], [], [], []
    api.HandlerUsable(req, timeout=60)  # warms the channel and the handler's code
    for _ in range(rounds):
        c = curl_once()
        if c is not None:
            curl.append(c)
        ms, r = timed(lambda: api.HandlerUsable(req, timeout=60))
        rpc.append(ms)
        pings.append(r.ping)
        floor.append(timed(lambda: api.UpdateTmStatus(empty, timeout=10))[0])
        plain.append(timed(plain_socks)[0])
    med = lambda xs: sorted(xs)[len(xs) // 2] if xs else float("nan")
    print("bench HandlerUsable through dante, %d rounds: rpc median %.2f ms (ping median %d ms, "
          "an empty rpc %.2f ms), curl -x socks5h median %.2f ms, the same exchange over plain "
          "sockets %.2f ms; ratio rpc/curl %.2f, less the empty rpc's frame %.2f"
          % (rounds, med(rpc), med(pings), med(floor), med(curl), med(plain),
             med(rpc) / med(curl) if curl else float("nan"),
             (med(rpc) - med(floor)) / med(curl) if curl else float("nan")))


def downloads(api, db):
    url = "http://127.0.0.1:%d/file.bin" % WEB
    want = open(os.path.join(DIR, "www", "file.bin"), "rb").read()
    r = api.Download(api_pb2.DownloadRequest(url=url, handlers=[socks_node("closed", CLOSED),
                                                                 socks_node("dante")]), timeout=60)
    check(r.data == want, "Download through the second node gives the body")
    dest = os.path.join(DIR, "dl", "geo.dat")
    os.makedirs(os.path.dirname(dest))
    wfd = watch_dir(os.path.dirname(dest))
    api.Download(api_pb2.DownloadRequest(url=url, handlers=[socks_node("d")], dest=dest), timeout=60)
    check(open(dest, "rb").read() == want, "Download to a file")
    # The body goes to a file of its own that is renamed over the destination once whole.
    events = read_events(wfd, "geo.dat")
    os.close(wfd)
    made = [n for n, m in events if m & IN_CREATE]
    check(events and events[-1][0] == "geo.dat" and events[-1][1] & IN_MOVED_TO
          and made and made[0] != "geo.dat",
          "Download writes a temporary file and renames it into place: %s" % events)
    check(os.listdir(os.path.dirname(dest)) == ["geo.dat"], "no temporary file is left")
    e = rpc_error(api.Download, api_pb2.DownloadRequest(
        url="http://127.0.0.1:%d/missing" % WEB, handlers=[socks_node("d")], dest=dest), timeout=60)
    check(e is not None and e.details() == "all handlers failed", "Download of a 404 fails")
    check(open(dest, "rb").read() == want, "a 404 page never replaces the file")
    e = rpc_error(api.Download, api_pb2.DownloadRequest(url="http://127.0.0.1:%d/missing" % WEB,
                                                        handlers=[socks_node("d")]), timeout=60)
    check(e is not None and e.details() == "all handlers failed", "Download of a 404 into memory")
    e = rpc_error(api.Download, api_pb2.DownloadRequest(url=url), timeout=60)
    check(e is not None and e.details() == "all handlers failed", "Download without handlers")

    sub_url = "http://127.0.0.1:%d/sub.txt" % WEB
    r = api.FetchSubscriptionContent(api_pb2.FetchSubscriptionContentRequest(
        link=sub_url, handlers=[socks_node("d")]), timeout=60)
    want_nodes, want_failed = golden_counts("links_lf.golden.json")
    check(len(r.handlers) == want_nodes and len(r.failed_nodes) == want_failed,
          "FetchSubscriptionContent: %d nodes, %d failed" % (len(r.handlers), len(r.failed_nodes)))
    e = rpc_error(api.FetchSubscriptionContent, api_pb2.FetchSubscriptionContentRequest(
        link=sub_url, handlers=[outbound_pb2.HandlerConfig()]), timeout=60)
    check(e is not None and "no handlers" in e.details(),
          "FetchSubscriptionContent without a usable node: %s" % (e and e.details()))

    conn = sqlite3.connect(db)
    now = int(time.time() * 1000)
    conn.execute("INSERT INTO subscriptions (id, name, link, last_update, last_success_update) "
                 "VALUES (1, 'good', ?, 0, 0)", (sub_url,))
    conn.execute("INSERT INTO subscriptions (id, name, link, last_update, last_success_update) "
                 "VALUES (2, 'gone', ?, 0, 0)", ("http://127.0.0.1:%d/missing" % WEB,))
    conn.commit()
    r = api.UpdateSubscription(api_pb2.UpdateSubscriptionRequest(id=1, handlers=[socks_node("d")]),
                               timeout=60)
    stored = conn.execute("SELECT count(*) FROM outbound_handlers WHERE sub_id = 1").fetchone()[0]
    check(r.success == 1 and r.success_nodes == want_nodes and stored == want_nodes,
          "UpdateSubscription of one: %d nodes stored" % stored)
    r = api.UpdateSubscription(api_pb2.UpdateSubscriptionRequest(id=2, handlers=[socks_node("d")]),
                               timeout=60)
    check(r.fail == 1 and "gone" in r.error_reasons, "UpdateSubscription of a failing one")
    e = rpc_error(api.UpdateSubscription, api_pb2.UpdateSubscriptionRequest(id=99), timeout=60)
    check(e is not None and e.details() == "subscription not found: 99", "an unknown id")
    r = api.UpdateSubscription(api_pb2.UpdateSubscriptionRequest(all=True,
                                                                 handlers=[socks_node("d")]),
                               timeout=60)
    check(r.success == 1 and r.fail == 1 and list(r.error_reasons) == ["gone"],
          "UpdateSubscription of all: %d ok, %d failed" % (r.success, r.fail))
    conn.close()
    api.CloseDb(api_pb2.CloseDbRequest(), timeout=10)
    e = rpc_error(api.UpdateSubscription, api_pb2.UpdateSubscriptionRequest(id=1), timeout=60)
    check(e is not None and e.details() == "database not open", "after CloseDb: database not open")
    check(api.CloseDb(api_pb2.CloseDbRequest(), timeout=10) == api_pb2.Receipt(), "CloseDb twice")
    api.OpenDb(api_pb2.OpenDbRequest(path=db), timeout=10)
    e = rpc_error(api.UpdateSubscription, api_pb2.UpdateSubscriptionRequest(id=99), timeout=60)
    check(e is not None and e.details() == "subscription not found: 99", "OpenDb opens it again")


def upload(api):
    ca = open(os.path.join(DIR, "ca.pem"), "rb").read()
    base = "https://127.0.0.1:%d" % UPLOAD
    ok = api.UploadLog(api_pb2.UploadLogRequest(body="{}", version="1", secret="s", ca=ca,
                                                url=base + "/ok", sni="proxy.test"), timeout=60)
    check(ok == api_pb2.UploadLogResponse(), "UploadLog: 200 passes")
    e = rpc_error(api.UploadLog, api_pb2.UploadLogRequest(body="{}", ca=ca, url=base + "/fail",
                                                          sni="proxy.test"), timeout=60)
    check(e is not None and e.details() == "failed to upload log", "UploadLog: 500 fails")
    e = rpc_error(api.UploadLog, api_pb2.UploadLogRequest(
        body="{}", ca=ca, url="https://127.0.0.1:%d/ok" % STRANGER, sni="proxy.test"), timeout=60)
    check(e is not None and ("tls" in e.details().lower() or "certificate" in e.details()),
          "UploadLog: a server of another CA fails in TLS: %s" % (e and e.details()))
    e = rpc_error(api.UploadLog, api_pb2.UploadLogRequest(body="{}", ca=b"", url=base + "/ok"),
                  timeout=60)
    check(e is not None and e.details() == "failed to parse CA certificate", "UploadLog without CA")
    got = open(os.path.join(DIR, "upload.log")).read()
    check('"s" "1" "application/json"' in got, "UploadLog sends Authorization, Version, Content-Type")


def restarts(host, sock, cert_pem, key_pem):
    """Restarts while a speed test runs: each one ends the stream, and descriptors do not grow."""
    n = int(os.environ.get("RESTARTS", "100"))
    server_pem = open(sock + ".crt", "rb").read()
    ch, api = stub_for(sock, cert_pem, key_pem, server_pem)
    stream = api.SpeedTest(api_pb2.SpeedTestRequest(
        handlers=[socks_node("slow%d" % i) for i in range(20)], size=50000000), timeout=300)
    first = None
    fds = []
    for i in range(n):
        r = host.start(api_pb2.ApiServerConfig(listen_addr=sock, client_cert=cert_pem))
        if r != "ok":
            check(False, "restart %d: %s" % (i, r))
            break
        if i == 5:
            first = host.fds()
        if i >= n - 3:
            fds.append(host.fds())
    e = rpc_error(lambda: list(stream))
    check(e is not None, "a restart ends the running speed test stream")
    ch.close()
    check(first is not None and max(fds) <= first + 4,
          "descriptors after %d restarts: %s (at the sixth: %s)" % (n, fds, first))
    server_pem = open(sock + ".crt", "rb").read()
    ch, api = stub_for(sock, cert_pem, key_pem, server_pem)
    check(api.UpdateTmStatus(api_pb2.UpdateTmStatusRequest(on=True), timeout=10) == api_pb2.Receipt(),
          "the last server serves")
    ch.close()


if __name__ == "__main__":
    main()
