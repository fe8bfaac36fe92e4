#!/usr/bin/env python3
"""A reverse proxy in front of a plain HTTP registry that breaks one blob.

usage: pull_faultproxy.py --upstream HOST:PORT --digest DIGEST --mode cut|stall --state FILE

Every request is forwarded unchanged, except GETs of .../blobs/DIGEST: their
answer (whole or ranged) carries the full Content-Length but only the first
half of the body.
"cut" then closes the connection; "stall" appends "stalled" to FILE and keeps
the connection open until the client goes away (at most 300 s). Listens on
127.0.0.1 on a free port and prints "PORT <n>" on standard output once ready.
"""

import argparse
import http.client
import http.server
import socket
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", required=True)
    ap.add_argument("--digest", required=True)
    ap.add_argument("--mode", choices=["cut", "stall"], required=True)
    ap.add_argument("--state", required=True)
    args = ap.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def forward(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            conn = http.client.HTTPConnection(args.upstream, timeout=120)
            headers = {k: v for k, v in self.headers.items() if k.lower() != "connection"}
            conn.request(self.command, self.path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            conn.close()
            broken = (self.command == "GET" and self.path.endswith("/blobs/" + args.digest)
                      and resp.status in (200, 206))
            self.send_response(resp.status)
            for k, v in resp.getheaders():
                if k.lower() not in ("connection", "transfer-encoding", "content-length"):
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            if broken:
                self.send_header("Connection", "close")
            self.end_headers()
            if self.command == "HEAD":
                return
            if not broken:
                self.wfile.write(data)
                return
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            if args.mode == "stall":
                with open(args.state, "a") as f:
                    f.write("stalled\n")
                self.connection.settimeout(1)
                deadline = time.time() + 300
                while time.time() < deadline:
                    try:
                        if not self.connection.recv(1):
                            break
                    except socket.timeout:
                        continue
                    except OSError:
                        break
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

        do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = forward

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
