#!/usr/bin/env python3
"""Small HTTP(S) server for the transport tests.

Usage: testserver.py <portfile> [certfile keyfile]
Binds 127.0.0.1 on a free port and writes the port to <portfile>.

Paths:
  /echo                 200, body: the request's method and headers, one "Name: value" a line
  /redirect?to=URL&code=N   N (default 302) with Location URL
  /data?n=N&seed=S      N bytes of a pattern (byte i = (i*7 + S) % 251), Content-Length
  /chunked?n=N          same pattern, chunked
  /nolength?n=N         same pattern, no length, connection closed at the end
  /hang                 headers, 10 bytes, then nothing for 30 s
  /loop                 302 to itself
  /stall                nothing for 30 s, then 200
  /status?code=N        N with its reason phrase and body "status"
  /stats                "<connections> <bytes of /data written> <aborted /data>" since last /stats
  /barrier?n=N          answers 200 "ok" once N /barrier requests are in flight at the same
                        time (504 after 60 s without): only parallel connections get through
"""
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

lock = threading.Lock()
stats = {"conns": 0, "written": 0, "aborted": 0}
barrier = threading.Condition()
waiting = {"n": 0}


def pattern(n, seed, start=0):
    return bytes(((i * 7 + seed) % 251) for i in range(start, start + n))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        with lock:
            stats["conns"] += 1

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.handle_any(head=True)

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self, head=False):
        u = urlparse(self.path)
        q = {k: v[0] for k, v in parse_qs(u.query).items()}
        length = int(self.headers.get("Content-Length") or 0)
        reqbody = self.rfile.read(length) if length else b""
        if u.path == "/echo":
            lines = [self.command + " " + self.path]
            lines += ["%s: %s" % (k, v) for k, v in self.headers.items()]
            if reqbody:
                lines.append("body=" + reqbody.decode())
            self.send_body(200, ("\n".join(lines) + "\n").encode(), head)
        elif u.path == "/redirect":
            self.send_response(int(q.get("code", "302")))
            self.send_header("Location", q["to"])
            self.send_header("Content-Length", "9")
            self.end_headers()
            if not head:
                self.wfile.write(b"redirect\n")
        elif u.path == "/data":
            n, seed = int(q.get("n", "0")), int(q.get("seed", "0"))
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            if head:
                return
            self.stream(n, seed)
        elif u.path == "/chunked":
            n = int(q.get("n", "0"))
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if head:
                return
            off = 0
            while off < n:
                c = min(10000, n - off)
                self.wfile.write(b"%x\r\n" % c + pattern(c, 0, off) + b"\r\n")
                off += c
            self.wfile.write(b"0\r\n\r\n")
        elif u.path == "/nolength":
            n = int(q.get("n", "0"))
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(pattern(n, 0))
            self.close_connection = True
        elif u.path == "/hang":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(30)
        elif u.path == "/loop":
            self.send_response(302)
            self.send_header("Location", "/loop")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif u.path == "/stall":
            time.sleep(30)
            self.send_body(200, b"late", head)
        elif u.path == "/status":
            self.send_body(int(q["code"]), b"status", head)
        elif u.path == "/barrier":
            n = int(q.get("n", "2"))
            with barrier:
                waiting["n"] += 1
                barrier.notify_all()
                ok = barrier.wait_for(lambda: waiting["n"] >= n, timeout=60)
            self.send_body(200 if ok else 504, b"ok" if ok else b"alone", head)
        elif u.path == "/stats":
            with lock:
                s = "%d %d %d" % (stats["conns"], stats["written"], stats["aborted"])
                stats.update(conns=0, written=0, aborted=0)
            self.send_body(200, s.encode(), head)
        else:
            self.send_body(404, b"not found", head)

    def stream(self, n, seed):
        off = 0
        block = pattern(251 * 260, seed)  # repeats every 251 bytes
        try:
            while off < n:
                c = min(len(block) - (off % 251), n - off)
                start = off % 251
                self.wfile.write(block[start:start + c])
                off += c
                with lock:
                    stats["written"] += c
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            with lock:
                stats["aborted"] += 1
            self.close_connection = True

    def send_body(self, code, body, head):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)


def main():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    if len(sys.argv) > 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    srv.serve_forever()


if __name__ == "__main__":
    main()
