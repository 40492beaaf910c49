#!/usr/bin/env python3
"""A stand-in rendezvous server for realm tests: the JSON-over-HTTP requests (register,
heartbeat, deregister, connect, connect answer) and the server-sent event stream that carries
punch events, with failures a test can script.

It keeps, per realm id, the registration of one server (its session id, addresses and lifetime).
A connect posts the client's addresses with a nonce and an obfs key; the double queues a "punch"
event on the registered server's event stream and holds the connect until the server answers at
connects/NONCE (then it returns the server's addresses and the request's nonce and obfs
unchanged) or until --connect-timeout passes (504). A registration of a realm that already has
one replaces it: the old session id is then unknown (404) and its event stream ends.

Scripting, in-process (`Rendezvous.add_fault`, `.push_punch`, `.push_raw`, `.release_hung`) or
from another program over HTTP below /_double/ on the same port:
  POST /_double/fault    {"op": OP, "status": 404, "error": "...", "message": "...",
                          "body": "raw text", "hang": true, "times": N}
        OP is one of register, deregister, heartbeat, connect, connect_response, events; the
        next N (default 1; 0 = always) requests of that kind get that answer instead (a "hang"
        is never answered until released or the double closes).
  POST /_double/style    {"style": "plain" | "decorated" | "unfinished", "crlf": bool}
        how later events are written: "decorated" puts a comment, a "ping" event, an "id" and a
        "retry" line before each punch event and splits its JSON over two "data" lines;
        "unfinished" writes the last event without its closing empty line and ends the body.
  POST /_double/punch    {"realm": ID, "addresses": [...], "nonce": hex32, "obfs": hex64}
        a punch event for the realm's current session, as if a client had connected.
  POST /_double/raw      {"realm": ID, "text": "..."}  text written to that event stream as is.
  POST /_double/drop     {"realm": ID}  ends the realm's event stream (a clean end of body).
  POST /_double/release  answers every hung request with 503 and closes it.
  POST /_double/reset    forgets faults, registrations and counts.
  GET  /_double/state    {"counts": {OP: n}, "deletes": [session ids], "realms": {...},
                          "requests": [{"op", "method", "path", "auth", "ctype", "body"}],
                          "answers": {nonce: [...]}, "streams": {realm: open count}}

With --prefix the requests are served below that base path instead of at the root.

Run as a program it prints "listening PORT" on standard output once it serves."""

import argparse
import json
import re
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

OPS = ("register", "deregister", "heartbeat", "connect", "connect_response", "events")
HEX32 = re.compile(r"^[0-9a-f]{32}$")
HEX64 = re.compile(r"^[0-9a-f]{64}$")
ADDRESS = re.compile(r"^(\d{1,3}(\.\d{1,3}){3}|\[[0-9A-Fa-f:.]+\]):\d{1,5}$")


class Registration:
    def __init__(self, session_id, addresses, ttl):
        self.session_id = session_id
        self.addresses = list(addresses)
        self.ttl = ttl
        self.heartbeats = 0
        self.events = []  # texts waiting to be written to the stream
        self.stream_gen = 0  # bumped to end the streams of this session
        self.current = None  # the newest event stream: the one events go to
        self.closed = False


class Rendezvous:
    """The double's state; every method may be called from any thread."""

    def __init__(self, token="realm-token", ttl=30, connect_timeout=10.0, prefix=""):
        self.token = token
        # A base path the requests come below ("/base" serves /base/v1/...), for clients whose
        # base URL has one.
        self.prefix = prefix.rstrip("/")
        self.ttl = ttl
        self.connect_timeout = connect_timeout
        self.cv = threading.Condition()
        self.reset()

    def reset(self):
        with self.cv:
            self.realms = {}
            self.faults = []
            self.counts = {op: 0 for op in OPS}
            self.deletes = []
            self.requests = []
            self.answers = {}  # nonce -> addresses posted by the server
            self.streams = {}
            self.style = "plain"
            self.crlf = False
            self.hung_gen = getattr(self, "hung_gen", 0)
            self.cv.notify_all()

    # -- scripting --------------------------------------------------------------------------

    def add_fault(self, op, status=None, error="", message="", body=None, hang=False, times=1):
        if op not in OPS:
            raise ValueError("unknown op %r" % op)
        with self.cv:
            self.faults.append({"op": op, "status": status, "error": error, "message": message,
                                "body": body, "hang": hang, "times": times})

    def set_style(self, style, crlf=False):
        if style not in ("plain", "decorated", "unfinished"):
            raise ValueError("unknown style %r" % style)
        with self.cv:
            self.style = style
            self.crlf = crlf

    def push_punch(self, realm, addresses, nonce, obfs):
        payload = {"addresses": list(addresses), "nonce": nonce, "obfs": obfs}
        with self.cv:
            reg = self.realms.get(realm)
            if reg is None:
                return False
            reg.events.append(self._event_text(payload))
            self.cv.notify_all()
            return True

    def push_raw(self, realm, text):
        with self.cv:
            reg = self.realms.get(realm)
            if reg is None:
                return False
            reg.events.append(text)
            self.cv.notify_all()
            return True

    def drop_stream(self, realm):
        with self.cv:
            reg = self.realms.get(realm)
            if reg is None:
                return False
            reg.stream_gen += 1
            self.cv.notify_all()
            return True

    def release_hung(self):
        with self.cv:
            self.hung_gen += 1
            self.cv.notify_all()

    def state(self):
        with self.cv:
            return {
                "counts": dict(self.counts),
                "deletes": list(self.deletes),
                "realms": {k: {"session_id": r.session_id, "addresses": r.addresses,
                               "ttl": r.ttl, "heartbeats": r.heartbeats}
                           for k, r in self.realms.items()},
                "requests": [dict(r) for r in self.requests],
                "answers": {k: list(v) for k, v in self.answers.items()},
                "streams": dict(self.streams),
            }

    def wait_for(self, pred, timeout=10.0):
        """Waits until pred(state) holds (for tests driving a client from another process)."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                st = self.state()
                if pred(st):
                    return st
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("rendezvous state never matched: %r" % st)
                self.cv.wait(left)

    # -- internals --------------------------------------------------------------------------

    def _event_text(self, payload):
        """One punch event in the current style (under cv)."""
        nl = "\r\n" if self.crlf else "\n"
        data = json.dumps(payload)
        if self.style == "plain":
            return "event: punch" + nl + "data: " + data + nl + nl
        if self.style == "unfinished":
            return "event: punch" + nl + "data: " + data + nl
        cut = data.index(",") + 1
        return (": keep-alive comment" + nl + ":" + nl +
                "event: ping" + nl + "data: {}" + nl + nl +
                nl +  # an empty line with nothing collected is skipped
                "id: 7" + nl + "retry: 1000" + nl + "no colon here" + nl +
                "event: punch" + nl + "data: " + data[:cut] + nl +
                "data:" + data[cut:] + nl + nl)

    def take_fault(self, op):
        with self.cv:
            for f in self.faults:
                if f["op"] == op:
                    if f["times"] == 1:
                        self.faults.remove(f)
                    elif f["times"] > 1:
                        f["times"] -= 1
                    return dict(f)
        return None

    def log(self, entry):
        with self.cv:
            self.requests.append(entry)
            if entry["op"] in self.counts:
                self.counts[entry["op"]] += 1
            self.cv.notify_all()


def parse_path(path):
    """(realm id, op, attempt) of a path below /v1/, or None. The realm id and attempt are one
    escaped path segment each."""
    parts = path.split("/")
    if len(parts) < 3 or parts[0] != "" or parts[1] != "v1" or not parts[2]:
        return None
    realm = urllib.parse.unquote(parts[2])
    rest = parts[3:]
    if not rest:
        return realm, "", None
    if rest == ["heartbeat"]:
        return realm, "heartbeat", None
    if rest == ["connect"]:
        return realm, "connect", None
    if rest == ["events"]:
        return realm, "events", None
    if len(rest) == 2 and rest[0] == "connects" and rest[1]:
        return realm, "connects", urllib.parse.unquote(rest[1])
    return None


def valid_addresses(value):
    return isinstance(value, list) and all(isinstance(a, str) and ADDRESS.match(a) for a in value)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "rendezvous-double"

    def log_message(self, fmt, *args):  # quiet; the state keeps what tests look at
        pass

    @property
    def rv(self):
        return self.server.rendezvous

    def api_path(self, path):
        """The path below the base path, or None for one outside it."""
        prefix = self.rv.prefix
        if not prefix:
            return path
        return path[len(prefix):] if path.startswith(prefix + "/") else None

    # -- plumbing ---------------------------------------------------------------------------

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, obj=None, raw=None):
        body = raw.encode() if raw is not None else (
            json.dumps(obj).encode() if obj is not None else b"")
        self.send_response(status)
        if body:
            self.send_header("Content-Type", "application/json")
        if status != 204:  # a 204 carries no length (RFC 9110)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def refuse(self, status, error, message):
        self.send(status, {"error": error, "message": message})

    def bearer(self):
        auth = self.headers.get("Authorization", "")
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else None

    def hang(self):
        rv = self.rv
        with rv.cv:
            gen = rv.hung_gen
            while rv.hung_gen == gen and not self.server.closing:
                rv.cv.wait(1.0)
        try:
            self.refuse(503, "released", "request released")
        finally:
            self.close_connection = True

    def apply_fault(self, op):
        f = self.rv.take_fault(op)
        if f is None:
            return False
        if f["hang"]:
            self.hang()
        elif f["body"] is not None:
            self.send(f["status"] or 500, raw=f["body"])
        else:
            self.refuse(f["status"] or 500, f["error"], f["message"])
        return True

    def json_body(self, raw):
        try:
            obj = json.loads(raw.decode() or "null")
        except (UnicodeDecodeError, ValueError):
            return None
        return obj if isinstance(obj, dict) else None

    # -- requests ---------------------------------------------------------------------------

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_double/state":
            return self.send(200, self.rv.state())
        parsed = parse_path(self.api_path(path) or "")
        if parsed is None or parsed[1] != "events":
            return self.refuse(404, "not_found", "no such route")
        self.rv.log({"op": "events", "method": "GET", "path": path, "auth": self.bearer(),
                     "ctype": self.headers.get("Content-Type"), "body": None})
        if self.apply_fault("events"):
            return
        realm = parsed[0]
        reg, err = self.session_of(realm)
        if err:
            return self.refuse(*err)
        self.stream(realm, reg)

    def do_DELETE(self):
        path = urllib.parse.urlsplit(self.path).path
        self.read_body()
        parsed = parse_path(self.api_path(path) or "")
        if parsed is None or parsed[1] != "":
            return self.refuse(404, "not_found", "no such route")
        self.rv.log({"op": "deregister", "method": "DELETE", "path": path,
                     "auth": self.bearer(), "ctype": self.headers.get("Content-Type"),
                     "body": None})
        with self.rv.cv:
            self.rv.deletes.append(self.bearer())
        if self.apply_fault("deregister"):
            return
        reg, err = self.session_of(parsed[0])
        if err:
            return self.refuse(*err)
        with self.rv.cv:
            reg.closed = True
            reg.stream_gen += 1
            del self.rv.realms[parsed[0]]
            self.rv.cv.notify_all()
        self.send(204)

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        raw = self.read_body()
        if path.startswith("/_double/"):
            return self.control(path[len("/_double/"):], raw)
        parsed = parse_path(self.api_path(path) or "")
        if parsed is None or parsed[1] == "events":
            return self.refuse(404, "not_found", "no such route")
        realm, kind, attempt = parsed
        op = {"": "register", "heartbeat": "heartbeat", "connect": "connect",
              "connects": "connect_response"}[kind]
        self.rv.log({"op": op, "method": "POST", "path": path, "auth": self.bearer(),
                     "ctype": self.headers.get("Content-Type"), "body": raw.decode("latin-1"),
                     "attempt": attempt})
        if self.apply_fault(op):
            return
        body = self.json_body(raw)
        if body is None:
            return self.refuse(400, "bad_request", "body must be a JSON object")
        getattr(self, "post_" + op)(realm, body, attempt)

    def session_of(self, realm):
        """The registration whose session id the request bears, or the refusal."""
        sid = self.bearer()
        if not sid:
            return None, (401, "unauthorized", "missing bearer token")
        with self.rv.cv:
            reg = self.rv.realms.get(realm)
            if reg is None or reg.session_id != sid:
                return None, (404, "not_found", "no such session")
            return reg, None

    def post_register(self, realm, body, _):
        if self.bearer() != self.rv.token:
            return self.refuse(401, "unauthorized", "invalid realm token")
        addrs = body.get("addresses")
        if not valid_addresses(addrs):
            return self.refuse(400, "bad_request", "addresses must be a list of host:port")
        with self.rv.cv:
            old = self.rv.realms.get(realm)
            if old is not None:
                old.closed = True
                old.stream_gen += 1
            reg = Registration(secrets.token_hex(16), addrs, self.rv.ttl)
            self.rv.realms[realm] = reg
            self.rv.cv.notify_all()
        self.send(200, {"session_id": reg.session_id, "ttl": reg.ttl})

    def post_heartbeat(self, realm, body, _):
        reg, err = self.session_of(realm)
        if err:
            return self.refuse(*err)
        if "addresses" in body:
            if not valid_addresses(body["addresses"]):
                return self.refuse(400, "bad_request", "addresses must be a list of host:port")
            with self.rv.cv:
                reg.addresses = list(body["addresses"])
        with self.rv.cv:
            reg.heartbeats += 1
            self.rv.cv.notify_all()
        self.send(200, {"ttl": reg.ttl})

    def post_connect(self, realm, body, _):
        if self.bearer() != self.rv.token:
            return self.refuse(401, "unauthorized", "invalid realm token")
        addrs, nonce, obfs = body.get("addresses"), body.get("nonce"), body.get("obfs")
        if not valid_addresses(addrs) or not isinstance(nonce, str) or not HEX32.match(nonce) \
                or not isinstance(obfs, str) or not HEX64.match(obfs):
            return self.refuse(400, "bad_request", "addresses, nonce and obfs are required")
        rv = self.rv
        if not rv.push_punch(realm, addrs, nonce, obfs):
            return self.refuse(404, "not_found", "realm is not registered")
        deadline = time.monotonic() + rv.connect_timeout
        with rv.cv:
            while nonce not in rv.answers:
                left = deadline - time.monotonic()
                if left <= 0 or self.server.closing:
                    break
                rv.cv.wait(min(left, 1.0))
            answer = rv.answers.pop(nonce, None)
        if answer is None:
            return self.refuse(504, "timeout", "server did not answer")
        self.send(200, {"addresses": answer, "nonce": nonce, "obfs": obfs})

    def post_connect_response(self, realm, body, attempt):
        reg, err = self.session_of(realm)
        if err:
            return self.refuse(*err)
        addrs = body.get("addresses")
        if not valid_addresses(addrs):
            return self.refuse(400, "bad_request", "addresses must be a list of host:port")
        with self.rv.cv:
            self.rv.answers[attempt] = list(addrs)
            self.rv.cv.notify_all()
        self.send(204)

    def stream(self, realm, reg):
        """The event stream: chunked, open until the session ends, the double closes or a
        test drops it."""
        rv = self.rv
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        # A server that opens a new stream has given up the one before (a rendezvous server
        # sees the old connection go only when it next writes to it): events go to the newest
        # alone, and the older ends without taking any, or a punch written to a connection
        # nobody reads any more would be lost.
        me = object()
        with rv.cv:
            gen = reg.stream_gen
            reg.current = me
            rv.streams[realm] = rv.streams.get(realm, 0) + 1
            rv.cv.notify_all()
        try:
            while True:
                with rv.cv:
                    while not reg.events and reg.stream_gen == gen and reg.current is me and \
                            not self.server.closing:
                        rv.cv.wait(1.0)
                    if reg.current is not me:
                        break
                    # What was queued before a drop still goes out, then the body ends.
                    ending = reg.stream_gen != gen or self.server.closing
                    texts, reg.events = reg.events, []
                    unfinished = rv.style == "unfinished"
                for text in texts:
                    data = text.encode()
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
                if ending or (unfinished and texts):
                    break
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            pass
        finally:
            with rv.cv:
                rv.streams[realm] -= 1
                rv.cv.notify_all()

    def control(self, what, raw):
        try:
            arg = json.loads(raw.decode() or "{}")
            rv = self.rv
            if what == "fault":
                rv.add_fault(arg["op"], arg.get("status"), arg.get("error", ""),
                             arg.get("message", ""), arg.get("body"), bool(arg.get("hang")),
                             int(arg.get("times", 1)))
                ok = True
            elif what == "style":
                rv.set_style(arg.get("style", "plain"), bool(arg.get("crlf")))
                ok = True
            elif what == "punch":
                ok = rv.push_punch(arg["realm"], arg.get("addresses", []), arg.get("nonce", ""),
                                   arg.get("obfs", ""))
            elif what == "raw":
                ok = rv.push_raw(arg["realm"], arg["text"])
            elif what == "drop":
                ok = rv.drop_stream(arg["realm"])
            elif what == "release":
                rv.release_hung()
                ok = True
            elif what == "reset":
                rv.reset()
                ok = True
            else:
                return self.refuse(404, "not_found", "no such control")
        except (KeyError, ValueError, TypeError) as e:
            return self.refuse(400, "bad_request", str(e))
        if not ok:
            return self.refuse(404, "not_found", "realm is not registered")
        self.send(204)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, rendezvous, ssl_context=None):
        self.rendezvous = rendezvous
        self.closing = False
        if ":" in addr[0]:
            self.address_family = socket.AF_INET6
        super().__init__(addr, Handler)
        if ssl_context is not None:
            self.socket = ssl_context.wrap_socket(self.socket, server_side=True)

    @property
    def port(self):
        return self.server_address[1]

    def start(self):
        """Serves on a thread of its own; returns self."""
        self.thread = threading.Thread(target=self.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()
        return self

    def close(self):
        self.closing = True
        with self.rendezvous.cv:
            self.rendezvous.cv.notify_all()
        self.shutdown()
        self.server_close()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--listen", default="127.0.0.1:0", help="HOST:PORT (port 0: any free port)")
    ap.add_argument("--token", default="realm-token", help="the realm token registers and "
                    "connects must bear")
    ap.add_argument("--ttl", type=int, default=30, help="session lifetime given out, seconds")
    ap.add_argument("--connect-timeout", type=float, default=10.0,
                    help="how long a connect waits for the server's answer, seconds")
    ap.add_argument("--cert", help="serve HTTPS with this certificate (PEM)")
    ap.add_argument("--key", help="the certificate's key (PEM)")
    ap.add_argument("--fault", action="append", default=[],
                    help="a fault as the JSON of POST /_double/fault; repeatable")
    ap.add_argument("--style", default="plain", choices=["plain", "decorated", "unfinished"])
    ap.add_argument("--prefix", default="", help="base path the requests come below")
    args = ap.parse_args(argv)
    host, port = args.listen.rsplit(":", 1)
    rv = Rendezvous(args.token, args.ttl, args.connect_timeout, args.prefix)
    rv.set_style(args.style)
    for text in args.fault:
        f = json.loads(text)
        rv.add_fault(f["op"], f.get("status"), f.get("error", ""), f.get("message", ""),
                     f.get("body"), bool(f.get("hang")), int(f.get("times", 1)))
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    server = Server((host.strip("[]"), int(port)), rv, ctx)
    print("listening %d" % server.port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.closing = True
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
