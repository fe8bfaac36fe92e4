#!/usr/bin/env python3
"""Counting reverse proxy for registry tests.

Listens on 127.0.0.1 (optionally with TLS), forwards every request unchanged
(Host header included, so registry Location headers point back here) to one
upstream HTTP registry and appends one line per request to a log file:

    METHOD <TAB> PATH <TAB> RANGE <TAB> AUTH <TAB> STATUS [<TAB> ACCEPT]...

PATH includes the query string, RANGE is the Range header or empty, AUTH is 1
when an Authorization header was present and 0 otherwise, STATUS is the
upstream status (502 when the upstream could not be reached), and each Accept
header line of the request follows as its own field, in order. Tabs, CR and LF
inside values are replaced by spaces. The line is written before the response
is relayed, so a client that got its answer finds the line in the log. The log
file is opened per line in append mode: tests may truncate it at any time.
"""

import argparse
import http.client
import http.server
import os
import socket
import ssl
import sys

from tlsserver import Server

HOP_BY_HOP = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te", "trailer", "trailers", "transfer-encoding", "upgrade",
}


def clean(value):
    return value.replace("\t", " ").replace("\r", " ").replace("\n", " ")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "countproxy"

    def log_message(self, fmt, *args):  # quiet: the count log is the record
        pass

    def _read_body(self):
        te = self.headers.get("Transfer-Encoding", "")
        if "chunked" in te.lower():
            chunks = []
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    # trailers up to the empty line
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline(3)
            return b"".join(chunks)
        length = self.headers.get("Content-Length")
        if length is not None:
            return self.rfile.read(int(length))
        return None

    def _log(self, status):
        fields = [
            self.command,
            self.path,
            self.headers.get("Range", ""),
            "1" if self.headers.get("Authorization") is not None else "0",
            str(status),
        ]
        fields += self.headers.get_all("Accept") or []
        line = "\t".join(clean(f) for f in fields) + "\n"
        fd = os.open(self.server.count_log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line.encode("utf-8", "replace"))
        finally:
            os.close(fd)

    def _proxy(self):
        body = self._read_body()
        out = []
        for k, v in self.headers.items():
            if k.lower() in HOP_BY_HOP:
                continue
            out.append((k, v))
        if body is not None:
            out = [(k, v) for k, v in out if k.lower() != "content-length"]
            out.append(("Content-Length", str(len(body))))
        conn = http.client.HTTPConnection(self.server.upstream, timeout=600)
        try:
            conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
            for k, v in out:
                conn.putheader(k, v)
            conn.endheaders(body)
            resp = conn.getresponse()
        except OSError as e:
            conn.close()
            self._log(502)
            msg = ("upstream error: %s\n" % e).encode()
            self.send_response(502)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(msg)))
            self.end_headers()
            self.wfile.write(msg)
            return
        self._log(resp.status)
        try:
            self.send_response_only(resp.status, resp.reason)
            length = resp.getheader("Content-Length")
            no_body = self.command == "HEAD" or resp.status in (204, 304) or 100 <= resp.status < 200
            chunked = False
            for k, v in resp.getheaders():
                if k.lower() in HOP_BY_HOP:
                    continue
                self.send_header(k, v)
            if not no_body and length is None:
                chunked = True
                self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if no_body:
                return
            while True:
                data = resp.read(65536)
                if not data:
                    break
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                else:
                    self.wfile.write(data)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        finally:
            conn.close()

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = _proxy


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True, help="port on 127.0.0.1")
    ap.add_argument("--upstream", required=True, help="host:port of a plain HTTP server")
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    srv = Server(("127.0.0.1", int(a.listen)), Handler)
    srv.upstream = a.upstream
    srv.count_log = a.log
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        ctx.set_alpn_protocols(["http/1.1"])
        srv.tls = ctx
    open(a.log, "a").close()
    srv.serve_forever()


if __name__ == "__main__":
    main()
