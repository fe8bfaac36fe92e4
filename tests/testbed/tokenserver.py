#!/usr/bin/env python3
"""Bearer token server for the test registries (registry token authentication).

GET  /token?service=S&scope=repository:NAME:ACTIONS[&scope=...]
     with optional "Authorization: Basic ..." credentials.
POST /token  with a form body (grant_type=password with username/password,
     or grant_type=refresh_token with refresh_token), scope space-separated.

Credentials must be the configured user and password; wrong credentials (or an
Authorization header of another kind) get 401. An authenticated caller is
granted every action it asks for. An anonymous caller is granted only "pull"
on repositories whose name starts with the public prefix, nothing elsewhere
(the registry then refuses the request with 401 insufficient_scope).

Tokens are RS256 JWTs signed with the given key; the header carries the
registry's key id of the signing certificate ("kid"), which the registry looks
up in its root certificate bundle.

Every request appends one line to the log file:

    METHOD <TAB> PATH <TAB> QUERY <TAB> AUTH <TAB> STATUS <TAB> USER <TAB> GRANTED

QUERY is the raw query string (for POST, the form body with the password
replaced by "***"), AUTH is 1 when an Authorization header was present, USER
is the authenticated user or empty, GRANTED is the granted scopes
("type:name:a,b") separated by spaces. The line is written before the answer.
"""

import argparse
import base64
import datetime
import hashlib
import http.server
import json
import os
import secrets
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

from tlsserver import Server


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def key_id(cert_path):
    """The registry's (libtrust) key id: SHA-256 of the DER public key, first
    240 bits, base32, in groups of four joined by ':'."""
    pub = subprocess.run(["openssl", "x509", "-in", cert_path, "-noout", "-pubkey"],
                         check=True, capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pub,
                         check=True, capture_output=True).stdout
    b32 = base64.b32encode(hashlib.sha256(der).digest()[:30]).decode().rstrip("=")
    return ":".join(b32[i:i + 4] for i in range(0, len(b32), 4))


def clean(value):
    return value.replace("\t", " ").replace("\r", " ").replace("\n", " ")


def parse_scope(scope):
    # type:name:actions where name may itself hold ':' (never in practice)
    first = scope.find(":")
    last = scope.rfind(":")
    if first < 0 or last <= first:
        return None
    actions = [a for a in scope[last + 1:].split(",") if a]
    return scope[:first], scope[first + 1:last], actions


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tokenserver"

    def log_message(self, fmt, *args):
        pass

    def _log(self, query, status, user, granted):
        cfg = self.server.cfg
        fields = [self.command, urllib.parse.urlsplit(self.path).path, query,
                  "1" if self.headers.get("Authorization") is not None else "0",
                  str(status), user or "", " ".join(granted)]
        line = "\t".join(clean(f) for f in fields) + "\n"
        with cfg.lock:
            fd = os.open(cfg.log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            try:
                os.write(fd, line.encode("utf-8", "replace"))
            finally:
                os.close(fd)

    def _send_json(self, status, obj, extra=()):
        body = (json.dumps(obj) + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _deny(self, query):
        self._log(query, 401, "", [])
        self._send_json(401, {"errors": [{"code": "UNAUTHORIZED", "message": "authentication required"}]},
                        [("WWW-Authenticate", 'Basic realm="korvane-testbed"')])

    def _grant(self, user, scopes):
        cfg = self.server.cfg
        granted = []
        for scope in scopes:
            parsed = parse_scope(scope)
            if parsed is None:
                continue
            typ, name, actions = parsed
            if user:
                allowed = actions
            elif typ == "repository" and name.startswith(cfg.public_prefix):
                allowed = [a for a in actions if a == "pull"]
            else:
                allowed = []
            if allowed:
                granted.append({"type": typ, "name": name, "actions": allowed})
        return granted

    def _token(self, user, granted):
        cfg = self.server.cfg
        now = int(time.time())
        header = {"typ": "JWT", "alg": "RS256", "kid": cfg.kid}
        claims = {
            "iss": cfg.issuer, "sub": user or "", "aud": cfg.service,
            "exp": now + cfg.ttl, "nbf": now - 10, "iat": now,
            "jti": secrets.token_hex(16), "access": granted,
        }
        signing_input = (b64url(json.dumps(header, separators=(",", ":")).encode()) + "." +
                         b64url(json.dumps(claims, separators=(",", ":")).encode()))
        sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", cfg.key],
                             input=signing_input.encode(), check=True, capture_output=True).stdout
        return signing_input + "." + b64url(sig)

    def _answer(self, query, user, scopes, want_refresh):
        cfg = self.server.cfg
        granted = self._grant(user, scopes)
        token = self._token(user, granted)
        text = ["%s:%s:%s" % (g["type"], g["name"], ",".join(g["actions"])) for g in granted]
        obj = {
            "token": token, "access_token": token, "expires_in": cfg.ttl,
            "issued_at": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        }
        if want_refresh and user:
            refresh = secrets.token_hex(16)
            with cfg.lock:
                cfg.refresh[refresh] = user
            obj["refresh_token"] = refresh
        self._log(query, 200, user, text)
        self._send_json(200, obj)

    def _basic_user(self):
        """(ok, user): ok False when credentials are present but wrong."""
        cfg = self.server.cfg
        auth = self.headers.get("Authorization")
        if auth is None:
            return True, ""
        kind, _, value = auth.partition(" ")
        if kind.lower() != "basic":
            return False, ""
        try:
            user, _, password = base64.b64decode(value.strip()).decode().partition(":")
        except Exception:
            return False, ""
        if user == cfg.user and password == cfg.password:
            return True, user
        return False, ""

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        query = parts.query
        if parts.path != "/token":
            self._log(query, 404, "", [])
            self._send_json(404, {"errors": [{"code": "NOT_FOUND"}]})
            return
        ok, user = self._basic_user()
        if not ok:
            self._deny(query)
            return
        q = urllib.parse.parse_qs(query)
        want_refresh = q.get("offline_token", ["false"])[0] == "true"
        self._answer(query, user, q.get("scope", []), want_refresh)

    do_HEAD = do_GET

    def do_POST(self):
        cfg = self.server.cfg
        parts = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        form = urllib.parse.parse_qs(body)
        shown = urllib.parse.urlencode(
            [(k, "***" if k == "password" else v) for k, vs in form.items() for v in vs])
        if parts.path != "/token":
            self._log(shown, 404, "", [])
            self._send_json(404, {"errors": [{"code": "NOT_FOUND"}]})
            return
        ok, user = self._basic_user()
        if not ok:
            self._deny(shown)
            return
        grant = form.get("grant_type", [""])[0]
        if grant == "password":
            if form.get("username", [""])[0] != cfg.user or form.get("password", [""])[0] != cfg.password:
                self._deny(shown)
                return
            user = cfg.user
        elif grant == "refresh_token":
            with cfg.lock:
                user = cfg.refresh.get(form.get("refresh_token", [""])[0])
            if not user:
                self._deny(shown)
                return
        else:
            self._log(shown, 400, "", [])
            self._send_json(400, {"error": "unsupported_grant_type"})
            return
        scopes = []
        for s in form.get("scope", []):
            scopes += s.split()
        self._answer(shown, user, scopes, grant == "password")


class Config:
    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", required=True, type=int, help="plain HTTP port on 127.0.0.1")
    ap.add_argument("--tls-port", type=int, help="HTTPS port on 127.0.0.1")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--sign-key", required=True)
    ap.add_argument("--sign-cert", required=True)
    ap.add_argument("--issuer", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password-file", required=True)
    ap.add_argument("--public-prefix", default="public/")
    ap.add_argument("--ttl", type=int, default=300)
    ap.add_argument("--log", required=True)
    a = ap.parse_args()

    cfg = Config()
    cfg.key = a.sign_key
    cfg.kid = key_id(a.sign_cert)
    cfg.issuer = a.issuer
    cfg.service = a.service
    cfg.user = a.user
    with open(a.password_file) as f:
        cfg.password = f.read().strip()
    cfg.public_prefix = a.public_prefix
    cfg.ttl = a.ttl
    cfg.log = a.log
    cfg.lock = threading.Lock()
    cfg.refresh = {}
    open(a.log, "a").close()

    servers = []
    plain = Server(("127.0.0.1", a.port), Handler)
    plain.cfg = cfg
    servers.append(plain)
    if a.tls_port:
        tls = Server(("127.0.0.1", a.tls_port), Handler)
        tls.cfg = cfg
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls_cert, a.tls_key)
        ctx.set_alpn_protocols(["http/1.1"])
        tls.tls = ctx
        servers.append(tls)
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
