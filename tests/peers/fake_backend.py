#!/usr/bin/python3
"""A stand-in for the hosted account and sync backend, for tests only, on loopback, plain or HTTPS.

    fake_backend.py --port-file F [--cert C --key K] --account EMAIL:PASSWORD ...
        serves until killed; writes its port to F once it listens. Certificates as made by
        web_fake.py --make-ca.

What it keeps (in memory): accounts (the user's id is "user-" and the first 12 hex digits of the
SHA-256 of the address), access tokens, the table "sync_operations" (user_id, device_id, data)
and the table "device_id_tokens" (user_id, device_id, updated_at, fcm_token, name, realm_url,
file_transfer_url).

The client's request forms, which the product's description leaves open, are these. Every
request but sign-in carries "Authorization: Bearer <access token>"; a missing or unknown token
answers 401. Bodies are JSON (a function's body may come as text/plain).

    POST /auth/v1/token?grant_type=password   {"email", "password"}
        200 {"access_token", "token_type": "bearer", "user": {"id", "email"}}; 400 otherwise
    POST /auth/v1/otp                         {"email"}
        makes the account when new and "mails" a six-digit code: --otp-file F gets one line
        "EMAIL CODE" per code; 200 {}
    POST /auth/v1/verify                      {"email", "token", "type": "email"}
        200 as the password sign-in when the token is the address's last code; 400 otherwise
    POST /auth/v1/logout                      200; the token is forgotten
    POST /functions/v1/syncrhonization        {"deviceId", "data"[, "fcmToken"]}
        keeps "data" unchanged as one row of "sync_operations" for every other registered
        device of the user; 200 {"stored": N}
    POST /functions/v1/insert-deviceIdToken   {"deviceId", "fcmToken"[, "name"]
                                               [, "realmUrl" | "fileTransferUrl"]}
        registers the device for the user (refreshing its row: the label and URL columns the
        body does not name are kept); 200
    GET /rest/v1/device_id_tokens?select=C1,C2&K=eq.V&K2=not.is.null
        the caller's rows that pass every filter, with the selected columns, as a JSON array
    POST /functions/v1/delete-account         {}
        removes the user, its tokens and rows; 200
    DELETE /rest/v1/sync_operations?user_id=eq.U&device_id=eq.D
        deletes that device's rows and answers them, all columns, as a JSON array (U must be
        the token's user, else 403)
    PATCH /rest/v1/device_id_tokens?device_id=eq.D&user_id=eq.U
        {"user_id", "device_id", "updated_at", "fcm_token", "name", "realm_url",
        "file_transfer_url"}: updates the columns given of that row; 204
    POST /storage/v1/object/backup/U/NAME     the body's bytes as the object NAME of the user's
        folder U of the bucket "backup" (U must be the token's user); 200
    GET /storage/v1/object/backup/U/NAME      the object's bytes; 404 when absent
    POST /storage/v1/object/list/backup       {"prefix": "U/", "limit": N}: the folder's entries as
        [{"name"}], at most min(N, 100), sorted by name ascending
    DELETE /storage/v1/object/backup          {"prefixes": ["U/NAME", ...]}: removes them; 200
    GET /auth/v1/authorize?provider=P&redirect_to=R&code_challenge=C&code_challenge_method=s256
        P "google" or "azure": signs the browser in as the provider's account (--provider-account,
        made when new) and answers 302 to R + "?code=" + a one-time code
    POST /auth/v1/token?grant_type=pkce       {"auth_code", "code_verifier"}
        200 as the password sign-in when base64url(SHA-256(verifier)) is the code's challenge;
        400 otherwise; a code is used once
    POST /rest/v1/rpc/get_fetch_secret        {}: the user's fetch secret as a JSON string (made
        on the first call)
    POST /rest/v1/rpc/reset_fetch_secret      {}: a new secret, as a JSON string
    GET /functions/v1/fetch/SECRET            the user's subscription (base64 of one share link);
        404 for an unknown or replaced secret
    GET /debug/state                          the two tables and the bucket's object names, for
        the tests' checks (no token)
    GET /debug/object/U/NAME                  the object's bytes as stored, for the tests' checks
        (no token); 404 when absent
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import sys
import threading
import urllib.parse


class State:
    def __init__(self, accounts):
        self.lock = threading.Lock()
        self.accounts = dict(accounts)  # email -> password
        self.tokens = {}  # token -> user id
        self.sync_operations = []  # dicts
        self.device_id_tokens = []  # dicts
        self.codes = {}  # email -> last one-time code
        self.objects = {}  # "U/NAME" -> bytes of the bucket "backup"
        self.otp_file = None
        self.provider_account = "browser@example.com"
        self.auth_codes = {}  # code -> (challenge, email)
        self.fetch_secrets = {}  # user id -> secret


def user_id(email):
    return "user-" + hashlib.sha256(email.encode()).hexdigest()[:12]


def eq_filters(query):
    out = {}
    for k, vs in urllib.parse.parse_qs(query).items():
        v = vs[0]
        if not v.startswith("eq."):
            return None
        out[k] = v[3:]
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    state = None

    def log_message(self, *args):
        pass

    def _send(self, code, body=None):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _raw(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _body(self, raw=None):
        if raw is None:
            raw = self._raw()
        if not raw:
            return {}
        try:
            return json.loads(raw)
        except ValueError:
            return None

    def _user(self):
        auth = self.headers.get("Authorization") or ""
        if not auth.startswith("Bearer "):
            return None
        with self.state.lock:
            return self.state.tokens.get(auth[len("Bearer "):])

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        prefix = "/storage/v1/object/backup/"
        if url.path.startswith(prefix):
            uid = self._user()
            key = urllib.parse.unquote(url.path[len(prefix):])
            if uid is None or not key.startswith(uid + "/"):
                return self._send(401 if uid is None else 403, {"error": "not yours"})
            with self.state.lock:
                data = self.state.objects.get(key)
            if data is None:
                return self._send(404, {"error": "no such object"})
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return None
        if url.path == "/rest/v1/device_id_tokens":
            return self._select_devices(url.query)
        if url.path == "/auth/v1/authorize":
            q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
            if q.get("provider") not in ("google", "azure") or \
                    q.get("code_challenge_method") != "s256" or not q.get("code_challenge") or \
                    not q.get("redirect_to"):
                return self._send(400, {"error": "bad authorize request"})
            code = secrets.token_hex(12)
            with self.state.lock:
                self.state.accounts.setdefault(self.state.provider_account, None)
                self.state.auth_codes[code] = (q["code_challenge"], self.state.provider_account)
            self.send_response(302)
            self.send_header("Location", q["redirect_to"] + "?code=" + code)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        fetch = "/functions/v1/fetch/"
        if url.path.startswith(fetch):
            secret = url.path[len(fetch):]
            with self.state.lock:
                known = secret and secret in self.state.fetch_secrets.values()
            if not known:
                return self._send(404, {"error": "no such subscription"})
            link = ("vless://6ba85179-d6ea-4e2b-b6b9-5ae2b0f3c2a1@127.0.0.1:9?encryption=none"
                    "&security=none&type=tcp#free")
            data = base64.b64encode(link.encode())
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return None
        if url.path.startswith("/debug/object/"):
            with self.state.lock:
                data = self.state.objects.get(urllib.parse.unquote(url.path[len("/debug/object/"):]))
            if data is None:
                return self._send(404, {"error": "no such object"})
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return None
        if url.path == "/debug/state":
            with self.state.lock:
                return self._send(200, {"sync_operations": self.state.sync_operations,
                                        "device_id_tokens": self.state.device_id_tokens,
                                        "objects": sorted(self.state.objects)})
        return self._send(404, {"error": "not found"})

    def _select_devices(self, query):
        uid = self._user()
        if uid is None:
            return self._send(401, {"error": "not signed in"})
        q = urllib.parse.parse_qs(query)
        columns = q.pop("select", ["*"])[0].split(",")
        known = ("user_id", "device_id", "updated_at", "fcm_token", "name", "realm_url",
                 "file_transfer_url")
        if columns != ["*"] and any(c not in known for c in columns):
            return self._send(400, {"error": "unknown column"})
        tests = []
        for k, vs in q.items():
            v = vs[0]
            if k not in known:
                return self._send(400, {"error": "unknown column"})
            if v.startswith("eq."):
                tests.append(lambda r, k=k, v=v[3:]: r.get(k) == v)
            elif v == "not.is.null":
                tests.append(lambda r, k=k: r.get(k) is not None)
            else:
                return self._send(400, {"error": "unsupported filter"})
        with self.state.lock:
            # Row-level access: only the caller's rows.
            rows = [r for r in self.state.device_id_tokens
                    if r["user_id"] == uid and all(t(r) for t in tests)]
            out = [dict(r) if columns == ["*"] else {c: r.get(c) for c in columns} for r in rows]
        return self._send(200, out)

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        raw = self._raw()
        prefix = "/storage/v1/object/backup/"
        if url.path.startswith(prefix):
            uid = self._user()
            key = urllib.parse.unquote(url.path[len(prefix):])
            if uid is None or not key.startswith(uid + "/") or "/" in key[len(uid) + 1:]:
                return self._send(401 if uid is None else 403, {"error": "not yours"})
            with self.state.lock:
                self.state.objects[key] = raw
            return self._send(200, {"Key": "backup/" + key})
        body = self._body(raw)
        if not isinstance(body, dict):
            return self._send(400, {"error": "the body is not a JSON object"})
        s = self.state
        grant = urllib.parse.parse_qs(url.query).get("grant_type")
        if url.path == "/auth/v1/token" and grant != ["pkce"]:
            if grant != ["password"]:
                return self._send(400, {"error": "unsupported_grant_type"})
            email = str(body.get("email", ""))
            with s.lock:
                if s.accounts.get(email) is None or s.accounts[email] != body.get("password"):
                    return self._send(400, {"error": "invalid_grant"})
                token = secrets.token_hex(16)
                s.tokens[token] = user_id(email)
            return self._send(200, {"access_token": token, "token_type": "bearer",
                                    "user": {"id": user_id(email), "email": email}})
        if url.path == "/auth/v1/token" and grant == ["pkce"]:
            verifier = str(body.get("code_verifier", ""))
            digest = hashlib.sha256(verifier.encode()).digest()
            challenge = base64.urlsafe_b64encode(digest).decode().rstrip("=")
            with s.lock:
                entry = s.auth_codes.pop(str(body.get("auth_code", "")), None)
                if entry is None or entry[0] != challenge:
                    return self._send(400, {"error": "invalid_grant"})
                email = entry[1]
                token = secrets.token_hex(16)
                s.tokens[token] = user_id(email)
            return self._send(200, {"access_token": token, "token_type": "bearer",
                                    "user": {"id": user_id(email), "email": email}})
        if url.path == "/auth/v1/otp":
            email = str(body.get("email", ""))
            code = "%06d" % secrets.randbelow(1000000)
            with s.lock:
                s.accounts.setdefault(email, None)
                s.codes[email] = code
                if s.otp_file:
                    with open(s.otp_file, "a") as f:
                        f.write(email + " " + code + "\n")
            return self._send(200, {})
        if url.path == "/auth/v1/verify":
            email = str(body.get("email", ""))
            with s.lock:
                if body.get("type") != "email" or s.codes.get(email) != body.get("token"):
                    return self._send(400, {"error": "otp_expired"})
                del s.codes[email]
                token = secrets.token_hex(16)
                s.tokens[token] = user_id(email)
            return self._send(200, {"access_token": token, "token_type": "bearer",
                                    "user": {"id": user_id(email), "email": email}})
        uid = self._user()
        if uid is None:
            return self._send(401, {"error": "not signed in"})
        if url.path in ("/rest/v1/rpc/get_fetch_secret", "/rest/v1/rpc/reset_fetch_secret"):
            with s.lock:
                if url.path.endswith("reset_fetch_secret") or uid not in s.fetch_secrets:
                    s.fetch_secrets[uid] = secrets.token_hex(16)
                secret = s.fetch_secrets[uid]
            return self._send(200, secret)
        if url.path == "/auth/v1/logout":
            auth = self.headers.get("Authorization")[len("Bearer "):]
            with s.lock:
                s.tokens.pop(auth, None)
            return self._send(200, {})
        if url.path == "/storage/v1/object/list/backup":
            folder = str(body.get("prefix", ""))
            if folder.rstrip("/") != uid:
                return self._send(403, {"error": "not yours"})
            limit = min(int(body.get("limit", 100)), 100)
            with s.lock:
                names = sorted(k[len(uid) + 1:] for k in s.objects if k.startswith(uid + "/"))
            return self._send(200, [{"name": n} for n in names[:limit]])
        if url.path == "/functions/v1/syncrhonization":
            device, data = body.get("deviceId"), body.get("data")
            if not isinstance(device, str) or not isinstance(data, str):
                return self._send(400, {"error": "deviceId and data are required"})
            with s.lock:
                others = [r["device_id"] for r in s.device_id_tokens
                          if r["user_id"] == uid and r["device_id"] != device]
                for other in others:
                    s.sync_operations.append({"user_id": uid, "device_id": other, "data": data})
            return self._send(200, {"stored": len(others)})
        if url.path == "/functions/v1/insert-deviceIdToken":
            device = body.get("deviceId")
            if not isinstance(device, str):
                return self._send(400, {"error": "deviceId is required"})
            with s.lock:
                old = [r for r in s.device_id_tokens
                       if r["user_id"] == uid and r["device_id"] == device]
                row = {"user_id": uid, "device_id": device, "updated_at": None,
                       "fcm_token": body.get("fcmToken"), "name": None, "realm_url": None,
                       "file_transfer_url": None}
                # A refresh keeps the columns the body does not name.
                for k in ("name", "realm_url", "file_transfer_url"):
                    if old:
                        row[k] = old[0].get(k)
                for key, column in (("name", "name"), ("realmUrl", "realm_url"),
                                    ("fileTransferUrl", "file_transfer_url")):
                    if key in body:
                        row[column] = body[key]
                s.device_id_tokens = [r for r in s.device_id_tokens if r not in old]
                s.device_id_tokens.append(row)
            return self._send(200, {})
        if url.path == "/functions/v1/delete-account":
            with s.lock:
                s.accounts = {e: p for e, p in s.accounts.items() if user_id(e) != uid}
                s.tokens = {t: u for t, u in s.tokens.items() if u != uid}
                s.sync_operations = [r for r in s.sync_operations if r["user_id"] != uid]
                s.device_id_tokens = [r for r in s.device_id_tokens if r["user_id"] != uid]
            return self._send(200, {})
        return self._send(404, {"error": "not found"})

    def do_DELETE(self):
        url = urllib.parse.urlsplit(self.path)
        uid = self._user()
        if uid is None:
            return self._send(401, {"error": "not signed in"})
        if url.path == "/storage/v1/object/backup":
            body = self._body()
            keys = body.get("prefixes") if isinstance(body, dict) else None
            if not isinstance(keys, list) or any(not str(k).startswith(uid + "/") for k in keys):
                return self._send(403, {"error": "not yours"})
            with self.state.lock:
                for k in keys:
                    self.state.objects.pop(k, None)
            return self._send(200, [{"name": k} for k in keys])
        if url.path != "/rest/v1/sync_operations":
            return self._send(404, {"error": "not found"})
        f = eq_filters(url.query)
        if not f or set(f) != {"user_id", "device_id"}:
            return self._send(400, {"error": "user_id and device_id filters are required"})
        if f["user_id"] != uid:
            return self._send(403, {"error": "another user's rows"})
        with self.state.lock:
            gone = [r for r in self.state.sync_operations
                    if r["user_id"] == uid and r["device_id"] == f["device_id"]]
            self.state.sync_operations = [r for r in self.state.sync_operations if r not in gone]
        return self._send(200, gone)

    def do_PATCH(self):
        url = urllib.parse.urlsplit(self.path)
        uid = self._user()
        if uid is None:
            return self._send(401, {"error": "not signed in"})
        body = self._body()
        if url.path != "/rest/v1/device_id_tokens" or not isinstance(body, dict):
            return self._send(404, {"error": "not found"})
        f = eq_filters(url.query)
        if not f or set(f) != {"user_id", "device_id"} or f["user_id"] != uid:
            return self._send(400, {"error": "the row must be the caller's"})
        with self.state.lock:
            for r in self.state.device_id_tokens:
                if r["user_id"] == uid and r["device_id"] == f["device_id"]:
                    for k in ("updated_at", "fcm_token", "name", "realm_url",
                              "file_transfer_url"):
                        if k in body:
                            r[k] = body[k]
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--account", action="append", default=[])
    p.add_argument("--otp-file")
    p.add_argument("--provider-account", default="browser@example.com")
    # Another address than loopback: devices in network namespaces of a test reach it there.
    p.add_argument("--host", default="127.0.0.1")
    a = p.parse_args()
    accounts = []
    for item in a.account:
        email, _, password = item.partition(":")
        accounts.append((email, password))
    Handler.state = State(accounts)
    Handler.state.otp_file = a.otp_file
    Handler.state.provider_account = a.provider_account
    server = http.server.ThreadingHTTPServer((a.host, 0), Handler)
    server.daemon_threads = True
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, a.port_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
