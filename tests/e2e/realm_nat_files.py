"""File transfer between two API servers of the realm NAT lab (realm_nat_test.sh), as the desktop
moves a file to another of the user's devices: the receiving API server, behind NAT B, starts a
Hysteria 2 inbound in realm mode; the sending one, behind NAT A, sends to the share URL the receive
call gives. Each server runs in quarl.so under api_host in its host's namespace; this client talks
to both over their Unix sockets with GenerateTls's certificate.

  realm_nat_files.py API_HOST QUARL_SO RECEIVER_NS SENDER_NS REALM_ADDR STUN FILE FOLDER

The STUN server goes into the realm settings, from which the share link carries it to the sender.

Checks: the file arrives whole (SHA-256) and owner-only, and the same name again is stored as
"NAME (1)". Prints "ok ..." lines and "FAIL ..." for each fault; exits 1 on any."""

import base64
import hashlib
import os
import shutil
import subprocess
import sys
import threading
import time

import grpc
from google.protobuf import json_format

from kivo.api import api_pb2, api_pb2_grpc
from kivo.inbound import inbound_pb2
from kivo.proxy.hysteria import hysteria_pb2  # noqa: F401  (the inbound's Any type)
from kivo.transport.security.tls import tls_pb2

host_bin, quarl_so, recv_ns, send_ns, realm_addr, stun, path, folder = sys.argv[1:9]
failures = []
Event = api_pb2.FileTransferEvent


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


class Host:
    """api_host over quarl.so in a namespace, one command per line."""

    def __init__(self, ns):
        self.p = subprocess.Popen(["ip", "netns", "exec", ns, host_bin, quarl_so],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def cmd(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().rstrip("\n")

    def start(self, name):
        r = self.cmd("tls")
        assert r.startswith("ok "), r
        tls = tls_pb2.Certificate()
        tls.ParseFromString(bytes.fromhex(r[3:]))
        os.makedirs(os.path.join(folder, name), exist_ok=True)
        sock = os.path.join(folder, name, "quarlapi.sock")
        config = api_pb2.ApiServerConfig(listen_addr=sock, client_cert=bytes(tls.certificate))
        r = self.cmd("start " + config.SerializeToString().hex())
        assert r == "ok", r
        creds = grpc.ssl_channel_credentials(root_certificates=open(sock + ".crt", "rb").read(),
                                             private_key=bytes(tls.key),
                                             certificate_chain=bytes(tls.certificate))
        self.ch = grpc.secure_channel("unix:" + sock, creds,
                                      options=[("grpc.ssl_target_name_override", "quarlapi")])
        return api_pb2_grpc.ApiStub(self.ch)

    def quit(self):
        self.ch.close()
        self.cmd("quit")
        self.p.wait(timeout=60)


def sha256(p):
    h = hashlib.sha256()
    with open(p, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def realm_inbound():
    # Inline, as the desktop sends it: the share link pins the certificate it reads here.
    cert, key = (base64.b64encode(open(os.path.join(folder, n), "rb").read()).decode()
                 for n in ("cert.pem", "key.pem"))
    return json_format.ParseDict({
        # The realm socket listens on every address; this one only shapes the share link.
        "address": "127.0.0.1", "ports": [4433],
        "users": [{"id": "me", "secret": "realm-files-secret"}],
        "protocol": {"@type": "type.googleapis.com/kivo.proxy.hysteria.Hysteria2ServerConfig",
                     "users": [{"id": "me", "secret": "realm-files-secret"}],
                     "tlsConfig": {"certificates": [{"certificate": cert, "key": key}]},
                     "realm": {"realmAddr": realm_addr, "stunServers": [stun], "ipMode": "v4",
                               "localPort": 4433}},
    }, inbound_pb2.ProxyInboundConfig())


def main():
    receiver, sender = Host(recv_ns), Host(send_ns)
    rstub, sstub = receiver.start("receiver"), sender.start("sender")
    save = os.path.join(folder, "received")
    events = rstub.StartFileReceive(api_pb2.StartFileReceiveRequest(save_dir=save, inbound=realm_inbound()),
                                    timeout=600)
    share, last = "", Event()
    for last in events:
        if last.state == Event.STATE_WAITING:
            share = last.share_url
            break
        if last.state in (Event.STATE_FAILED, Event.STATE_CANCELLED):
            break
    check(share.startswith("hysteria2+realm+http://"), "the receiver waits with a realm share URL: %r (%s %s)" % (
        share, Event.State.Name(last.state), last.error))
    if not share:
        return
    want = sha256(path)
    name = os.path.basename(path)
    stem, dot, ext = name.rpartition(".")
    for stored in (name, "%s (1).%s" % (stem, ext) if dot else name + " (1)"):
        start = time.monotonic()
        sent = list(sstub.StartFileSend(api_pb2.StartFileSendRequest(realm_url=share, file_path=path),
                                        timeout=600))
        secs = time.monotonic() - start
        last = sent[-1] if sent else Event()
        check(last.state == Event.STATE_COMPLETED,
              "the send of %s completes (%s)" % (name, last.error or Event.State.Name(last.state)))
        outcome = Event()
        for e in events:
            if e.state in (Event.STATE_COMPLETED, Event.STATE_FAILED):
                outcome = e
                break
        target = os.path.join(save, stored)
        check(outcome.state == Event.STATE_COMPLETED and outcome.save_path == target,
              "the receiver stores it as %s (%s %s)" % (stored, outcome.save_path, outcome.error))
        ok = os.path.exists(target) and sha256(target) == want
        check(ok, "%s arrived whole: %d bytes in %.2f s (%.1f MiB/s)" % (
            stored, os.path.getsize(path), secs, os.path.getsize(path) / 1048576 / max(secs, 1e-9)))
        check(ok and os.stat(target).st_mode & 0o777 == 0o600, "%s is owner-only" % stored)
    shutil.rmtree(save, ignore_errors=True)
    events.cancel()
    receiver.quit()
    sender.quit()


if __name__ == "__main__":
    threading.Timer(float(os.environ.get("REALM_FILES_BOUND", "900")), lambda: os._exit(2)).start()
    try:
        main()
    finally:
        print("%d failed" % len(failures), flush=True)
        os._exit(1 if failures else 0)
