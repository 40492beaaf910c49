#!/usr/bin/env python3
"""The rendezvous double against the requests a realm server and client make: registration,
heartbeats, the event stream read by the event-stream rules (comments, other events, fields
spread over lines), connects answered through the stream, deregistration, and every scripted
failure, in-process and as a program of its own over HTTPS."""

import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import realm_rendezvous as rr  # noqa: E402

TOKEN = "tok:en"
NONCE = "0123456789abcdef0123456789abcdef"
OBFS = "ab" * 32


def call(base, method, path, bearer=None, body=None, raw=None, timeout=30, context=None):
    """(status, decoded JSON or None, raw body) of one request."""
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(base + path, data=data, method=method)
    if bearer:
        req.add_header("Authorization", "Bearer " + bearer)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        resp = urllib.request.urlopen(req, timeout=timeout, context=context)
    except urllib.error.HTTPError as e:
        resp = e
    text = resp.read()
    status = resp.status if hasattr(resp, "status") else resp.code
    try:
        obj = json.loads(text) if text else None
    except ValueError:
        obj = None
    return status, obj, text


def read_events(resp):
    """Punch events and the end of a stream, read by the event-stream rules: lines end at LF
    with a CR dropped, ":" lines are comments, field and value split at the first ":" with one
    leading blank dropped, data lines joined by LF, an empty line ends an event that has a name
    or data, only "punch" events count, an unfinished event at the end of the body is lost."""
    name, data, events = None, None, []
    for line in resp:
        line = line.decode()
        if line.endswith("\n"):
            line = line[:-1]
        if line.endswith("\r"):
            line = line[:-1]
        if line.startswith(":"):
            continue
        if line == "":
            if name is not None or data is not None:
                if name == "punch":
                    events.append(json.loads(data))
            name, data = None, None
            continue
        if ":" not in line:
            continue
        field, value = line.split(":", 1)
        if value.startswith(" "):
            value = value[1:]
        if field == "data":
            data = value if data is None else data + "\n" + value
        elif field == "event":
            name = value
    return events


class Double(unittest.TestCase):
    def setUp(self):
        self.rv = rr.Rendezvous(token=TOKEN, ttl=30, connect_timeout=30)
        self.server = rr.Server(("127.0.0.1", 0), self.rv).start()
        self.base = "http://127.0.0.1:%d" % self.server.port

    def tearDown(self):
        self.server.close()

    def register(self, realm="my-realm", addresses=()):
        status, obj, _ = call(self.base, "POST", "/v1/" + realm, TOKEN,
                              {"addresses": list(addresses)})
        self.assertEqual(status, 200, obj)
        return obj["session_id"]

    def open_events(self, sid, realm="my-realm"):
        req = urllib.request.Request(self.base + "/v1/%s/events" % realm)
        req.add_header("Authorization", "Bearer " + sid)
        resp = urllib.request.urlopen(req, timeout=30)
        self.assertEqual(resp.headers["Content-Type"], "text/event-stream")
        self.rv.wait_for(lambda st: st["streams"].get(urllib.parse.unquote(realm), 0) > 0)
        return resp

    def background(self, fn):
        out = {}
        t = threading.Thread(target=lambda: out.setdefault("r", fn()), daemon=True)
        t.start()
        return t, out

    def test_register_and_heartbeat(self):
        status, obj, _ = call(self.base, "POST", "/v1/my-realm", TOKEN, {"addresses": []})
        self.assertEqual(status, 200)
        self.assertEqual(obj["ttl"], 30)
        sid = obj["session_id"]
        self.assertRegex(sid, "^[0-9a-f]{32}$")
        first = self.rv.state()["requests"][0]
        self.assertEqual((first["auth"], first["ctype"], json.loads(first["body"])),
                         (TOKEN, "application/json", {"addresses": []}))
        # A heartbeat without "addresses" keeps them; one with them replaces them.
        self.assertEqual(call(self.base, "POST", "/v1/my-realm/heartbeat", sid, {})[:2],
                         (200, {"ttl": 30}))
        self.assertEqual(self.rv.state()["realms"]["my-realm"]["addresses"], [])
        addrs = ["203.0.113.5:40001", "[2001:db8::1]:443"]
        self.assertEqual(call(self.base, "POST", "/v1/my-realm/heartbeat", sid,
                              {"addresses": addrs})[0], 200)
        realm = self.rv.state()["realms"]["my-realm"]
        self.assertEqual((realm["addresses"], realm["heartbeats"]), (addrs, 2))

    def test_refusals(self):
        sid = self.register()
        cases = [
            ("register without token", "POST", "/v1/my-realm", None, {"addresses": []},
             401, "unauthorized"),
            ("register, wrong token", "POST", "/v1/my-realm", "nope", {"addresses": []},
             401, "unauthorized"),
            ("register, addresses missing", "POST", "/v1/my-realm", TOKEN, {}, 400, "bad_request"),
            ("register, bad address", "POST", "/v1/my-realm", TOKEN, {"addresses": ["1.2.3.4"]},
             400, "bad_request"),
            ("heartbeat, unknown session", "POST", "/v1/my-realm/heartbeat", "x" * 32, {},
             404, "not_found"),
            ("heartbeat, session of another realm", "POST", "/v1/other/heartbeat", sid, {},
             404, "not_found"),
            ("heartbeat, no bearer", "POST", "/v1/my-realm/heartbeat", None, {}, 401,
             "unauthorized"),
            ("connect, session id as bearer", "POST", "/v1/my-realm/connect", sid,
             {"addresses": [], "nonce": NONCE, "obfs": OBFS}, 401, "unauthorized"),
            ("connect, short nonce", "POST", "/v1/my-realm/connect", TOKEN,
             {"addresses": [], "nonce": NONCE[:30], "obfs": OBFS}, 400, "bad_request"),
            ("connect, upper-case obfs", "POST", "/v1/my-realm/connect", TOKEN,
             {"addresses": [], "nonce": NONCE, "obfs": OBFS.upper()}, 400, "bad_request"),
            ("connect, unregistered realm", "POST", "/v1/nobody/connect", TOKEN,
             {"addresses": [], "nonce": NONCE, "obfs": OBFS}, 404, "not_found"),
            ("answer, realm token as bearer", "POST", "/v1/my-realm/connects/" + NONCE, TOKEN,
             {"addresses": []}, 404, "not_found"),
            ("events, unknown session", "GET", "/v1/my-realm/events", "y" * 32, None, 404,
             "not_found"),
            ("delete, unknown session", "DELETE", "/v1/my-realm", "y" * 32, None, 404,
             "not_found"),
            ("unknown route", "POST", "/v1/my-realm/what", sid, {}, 404, "not_found"),
            ("two segments as realm", "POST", "/v2/my-realm", TOKEN, {"addresses": []}, 404,
             "not_found"),
        ]
        for name, method, path, bearer, body, status, error in cases:
            with self.subTest(name):
                got, obj, _ = call(self.base, method, path, bearer, body)
                self.assertEqual((got, obj["error"]), (status, error))
                self.assertTrue(obj["message"])
        with self.subTest("body not JSON"):
            got, obj, _ = call(self.base, "POST", "/v1/my-realm", TOKEN, raw=b"{oops")
            self.assertEqual((got, obj["error"]), (400, "bad_request"))
        # None of them touched the registration.
        self.assertEqual(self.rv.state()["realms"]["my-realm"]["session_id"], sid)

    def test_connect_through_the_event_stream(self):
        sid = self.register("a%20b", ["198.51.100.7:443"])
        stream = self.open_events(sid, "a%20b")
        client_addrs = ["203.0.113.5:40001", "203.0.113.5:40003"]
        t, out = self.background(lambda: call(
            self.base, "POST", "/v1/a%20b/connect", TOKEN,
            {"addresses": client_addrs, "nonce": NONCE, "obfs": OBFS}))
        name, data = None, None
        # The server's side: read up to the punch event, answer it at connects/NONCE.
        while True:
            line = stream.readline().decode().rstrip("\n")
            if line.startswith("event:"):
                name = line.split(":", 1)[1].strip()
            elif line.startswith("data:"):
                data = line.split(":", 1)[1].strip()
            elif line == "" and name:
                break
        self.assertEqual(name, "punch")
        self.assertEqual(json.loads(data),
                         {"addresses": client_addrs, "nonce": NONCE, "obfs": OBFS})
        server_addrs = ["198.51.100.7:443", "198.51.100.7:444"]
        self.assertEqual(call(self.base, "POST", "/v1/a%20b/connects/" + NONCE, sid,
                              {"addresses": server_addrs})[:2], (204, None))
        t.join(30)
        status, obj, _ = out["r"]
        self.assertEqual((status, obj),
                         (200, {"addresses": server_addrs, "nonce": NONCE, "obfs": OBFS}))
        stream.close()

    def test_connect_nobody_answers(self):
        self.rv.connect_timeout = 0
        self.register()
        status, obj, _ = call(self.base, "POST", "/v1/my-realm/connect", TOKEN,
                              {"addresses": [], "nonce": NONCE, "obfs": OBFS})
        self.assertEqual((status, obj["error"]), (504, "timeout"))

    def test_event_stream_styles(self):
        cases = [("plain", False, 1), ("decorated", False, 1), ("decorated", True, 1),
                 ("unfinished", False, 0)]
        for style, crlf, want in cases:
            with self.subTest(style=style, crlf=crlf):
                sid = self.register()
                stream = self.open_events(sid)
                self.rv.set_style(style, crlf)
                self.assertTrue(self.rv.push_punch("my-realm", ["192.0.2.1:1"], NONCE, OBFS))
                if style != "unfinished":
                    self.rv.drop_stream("my-realm")
                events = read_events(stream)  # to the end of the body
                self.assertEqual(events, [{"addresses": ["192.0.2.1:1"], "nonce": NONCE,
                                           "obfs": OBFS}] * want)

    def test_decorated_stream_has_what_a_reader_must_skip(self):
        sid = self.register()
        stream = self.open_events(sid)
        self.rv.set_style("decorated")
        self.rv.push_punch("my-realm", [], NONCE, OBFS)
        self.rv.push_raw("my-realm", ": bye\n")
        self.rv.drop_stream("my-realm")
        text = stream.read().decode()
        for piece in (": keep-alive comment\n", "event: ping\n", "id: 7\n", "retry: 1000\n",
                      "no colon here\n"):
            self.assertIn(piece, text)
        self.assertEqual(text.count("\ndata:"), 3)  # the ping's and the punch's two lines

    def test_scripted_faults(self):
        sid = self.register()
        cases = [
            ("heartbeat 404 once", dict(op="heartbeat", status=404, error="not_found",
                                        message="no such session"),
             "POST", "/v1/my-realm/heartbeat", sid, {}, [404, 200]),
            ("register 400", dict(op="register", status=400, error="bad_request",
                                  message="go away"),
             "POST", "/v1/my-realm", TOKEN, {"addresses": []}, [400, 200]),
            ("heartbeat 503 twice", dict(op="heartbeat", status=503, times=2),
             "POST", "/v1/my-realm/heartbeat", None, {}, [503, 503, 200]),
            ("connect 500, body not JSON", dict(op="connect", status=500, body="<html>"),
             "POST", "/v1/my-realm/connect", TOKEN, {}, [500]),
            ("events 401", dict(op="events", status=401), "GET", "/v1/my-realm/events", None,
             None, [401]),
            ("delete 500", dict(op="deregister", status=500), "DELETE", "/v1/my-realm", None,
             None, [500]),
        ]
        for name, fault, method, path, bearer, body, statuses in cases:
            with self.subTest(name):
                self.rv.add_fault(**fault)
                for want in statuses:
                    bearer_now = bearer or self.rv.state()["realms"]["my-realm"]["session_id"]
                    status, obj, raw = call(self.base, method, path, bearer_now, body)
                    self.assertEqual(status, want, raw)
                    if want != 200 and "error" in fault:
                        self.assertEqual(obj, {"error": fault["error"],
                                               "message": fault["message"]})
                    if "body" in fault:
                        self.assertEqual(raw, fault["body"].encode())
        with self.subTest("always"):
            self.rv.add_fault("heartbeat", status=404, times=0)
            sid = self.rv.state()["realms"]["my-realm"]["session_id"]
            for _ in range(3):
                self.assertEqual(call(self.base, "POST", "/v1/my-realm/heartbeat", sid, {})[0],
                                 404)

    def test_hung_request_until_released(self):
        sid = self.register()
        self.rv.add_fault("heartbeat", hang=True)
        t, out = self.background(lambda: call(self.base, "POST", "/v1/my-realm/heartbeat", sid,
                                              {}))
        self.rv.wait_for(lambda st: st["counts"]["heartbeat"] == 1)
        self.assertTrue(t.is_alive())
        self.assertNotIn("r", out)
        self.rv.release_hung()
        t.join(30)
        self.assertEqual(out["r"][0], 503)
        # Only that request hung; the next is answered.
        self.assertEqual(call(self.base, "POST", "/v1/my-realm/heartbeat", sid, {})[0], 200)

    def test_deregister_counts_and_ends_the_stream(self):
        sid = self.register()
        stream = self.open_events(sid)
        # Raw, to see the answer's head: a 204 has neither body nor length.
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        conn.request("DELETE", "/v1/my-realm", headers={"Authorization": "Bearer " + sid})
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.getheader("Content-Length"), resp.read()),
                         (204, None, b""))
        conn.close()
        self.assertEqual(read_events(stream), [])  # the stream ended
        self.assertEqual(call(self.base, "DELETE", "/v1/my-realm", sid)[0], 404)
        st = self.rv.state()
        self.assertEqual((st["counts"]["deregister"], st["deletes"]), (2, [sid, sid]))
        self.assertNotIn("my-realm", st["realms"])
        self.assertIsNone(st["requests"][-1]["ctype"])

    def test_reregistration_replaces_the_session(self):
        old = self.register()
        stream = self.open_events(old)
        new = self.register(addresses=["192.0.2.9:9"])
        self.assertNotEqual(old, new)
        self.assertEqual(read_events(stream), [])
        self.assertEqual(call(self.base, "POST", "/v1/my-realm/heartbeat", old, {})[0], 404)
        self.assertEqual(call(self.base, "POST", "/v1/my-realm/heartbeat", new, {})[0], 200)

    def test_base_path(self):
        self.rv.prefix = "/base/path"
        status, obj, _ = call(self.base, "POST", "/base/path/v1/r", TOKEN, {"addresses": []})
        self.assertEqual(status, 200)
        sid = obj["session_id"]
        for method, path in (("POST", "/v1/r/heartbeat"), ("POST", "/base/v1/r/heartbeat"),
                             ("POST", "/base/pathv1/r/heartbeat"), ("DELETE", "/v1/r")):
            with self.subTest(path=path):
                self.assertEqual(call(self.base, method, path, sid, {} if method == "POST"
                                      else None)[0], 404)
        self.assertEqual(call(self.base, "POST", "/base/path/v1/r/heartbeat", sid, {})[0], 200)
        self.assertEqual(call(self.base, "DELETE", "/base/path/v1/r", sid)[0], 204)

    def test_control_over_http(self):
        self.register()
        self.assertEqual(call(self.base, "POST", "/_double/fault", body={
            "op": "heartbeat", "status": 404, "error": "not_found", "message": "gone"})[0], 204)
        sid = self.rv.state()["realms"]["my-realm"]["session_id"]
        self.assertEqual(call(self.base, "POST", "/v1/my-realm/heartbeat", sid, {})[0], 404)
        self.assertEqual(call(self.base, "POST", "/_double/punch", body={
            "realm": "nobody", "addresses": []})[0], 404)
        self.assertEqual(call(self.base, "POST", "/_double/fault", body={"op": "what"})[0], 400)
        status, st, _ = call(self.base, "GET", "/_double/state")
        self.assertEqual((status, st["counts"]["heartbeat"]), (200, 1))
        self.assertEqual(call(self.base, "POST", "/_double/reset", body={})[0], 204)
        self.assertEqual(self.rv.state()["realms"], {})


class Program(unittest.TestCase):
    """The double as a program, as the engine's tests start it: HTTPS, faults on the command
    line, the port on standard output."""

    def test_https_with_faults_from_the_command_line(self):
        from peer_testing import make_cert
        with tempfile.TemporaryDirectory() as d:
            cert, key = make_cert(d, "rendezvous.test")
            fault = json.dumps({"op": "register", "status": 400, "error": "bad_request",
                                "message": "no"})
            proc = subprocess.Popen([sys.executable, rr.__file__, "--token", TOKEN, "--cert",
                                     cert, "--key", key, "--fault", fault],
                                    stdout=subprocess.PIPE, text=True)
            try:
                line = proc.stdout.readline()
                self.assertTrue(line.startswith("listening "), line)
                port = int(line.split()[1])
                ctx = ssl.create_default_context(cafile=cert)
                ctx.check_hostname = False
                base = "https://127.0.0.1:%d" % port
                status, obj, _ = call(base, "POST", "/v1/r", TOKEN, {"addresses": []},
                                      context=ctx)
                self.assertEqual((status, obj["error"]), (400, "bad_request"))
                status, obj, _ = call(base, "POST", "/v1/r", TOKEN, {"addresses": []},
                                      context=ctx)
                self.assertEqual(status, 200)
            finally:
                proc.terminate()
                proc.wait(30)
                proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
