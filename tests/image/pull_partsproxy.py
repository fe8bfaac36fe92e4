#!/usr/bin/env python3
"""A reverse proxy in front of a plain HTTP registry that logs blob requests
(when each opened and ended, and their Range) and misbehaves on request.

usage: pull_partsproxy.py --upstream HOST:PORT --log FILE --mode MODE [--digest D ...] [--offset N]

Every request is forwarded (one upstream connection per request); GETs of
.../blobs/<digest> are logged as JSON lines to FILE:
  {"ev": "open", "id": n, "digest": d, "range": "bytes=a-b" or ""}
  {"ev": "sent", "id": n, "status": s, "bytes": k}      the answer went out in full
  {"ev": "gone", "id": n, "bytes": k}                    the client went away first
  {"ev": "cut", "id": n, "bytes": k}                     cut on purpose (see modes)
Modes (the --digest blobs only, all blobs when none is given):
  log      forward unchanged
  barrier  hold each blob answer until blob requests of two different
           digests have been open at the same time (at most 10 s)
  norange  drop the Range header: the registry answers 200 with the whole blob
  hold     hold the blob answers, after their headers, until the client goes
           away (at most 300 s)
  stall    send the headers and half the body, append "stalled" to the log,
           then hold until the client goes away (at most 300 s)
  cut      every answer stops half way and the connection closes
  cutonce  the first answer that starts past offset 0 stops half way and the
           connection closes; later answers are whole
  cutat    every answer covering blob offset N stops there and the
           connection closes
With --gate G, answers for blob G wait until every --digest blob has been
requested (at most 30 s), whatever the mode.
Listens on a free port of 127.0.0.1 and prints "PORT <n>" once ready.
"""

import argparse
import http.client
import http.server
import json
import re
import socketserver
import sys
import threading
import time


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--mode", required=True,
                    choices=["log", "barrier", "norange", "hold", "stall", "cut", "cutonce", "cutat"])
    ap.add_argument("--digest", action="append", default=[])
    ap.add_argument("--offset", type=int, default=0)
    ap.add_argument("--gate", default="")
    args = ap.parse_args()

    lock = threading.Lock()
    cond = threading.Condition(lock)
    state = {"next": 0, "open": {}, "barrier": False, "cut": False, "seen": set()}
    logf = open(args.log, "a", buffering=1)

    def log(**kw):
        with lock:
            logf.write(json.dumps(kw) + "\n")

    def targeted(digest):
        return not args.digest or digest in args.digest

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def forward(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            m = re.search(r"/blobs/(sha256:[0-9a-f]{64})$", self.path)
            digest = m.group(1) if m and self.command == "GET" else None
            mine = digest is not None and targeted(digest)
            headers = {k: v for k, v in self.headers.items() if k.lower() != "connection"}
            rng = self.headers.get("Range", "")
            if mine and args.mode == "norange":
                headers = {k: v for k, v in headers.items() if k.lower() != "range"}
            rid = None
            if digest is not None:
                with lock:
                    rid = state["next"]
                    state["next"] += 1
                    state["open"][rid] = digest
                    state["seen"].add(digest)
                    cond.notify_all()
                log(ev="open", id=rid, digest=digest, range=rng)
            try:
                self.answer(headers, body, rid, digest, mine, rng)
            finally:
                if rid is not None:
                    with lock:
                        state["open"].pop(rid, None)
                        cond.notify_all()

        def answer(self, headers, body, rid, digest, mine, rng):
            conn = http.client.HTTPConnection(args.upstream, timeout=120)
            conn.request(self.command, self.path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            conn.close()
            start = 0
            m = re.match(r"bytes (\d+)-", resp.getheader("Content-Range") or "")
            if m:
                start = int(m.group(1))
            limit = len(data)
            close = False
            if digest is not None and digest == args.gate:
                deadline = time.time() + 30
                with lock:
                    while not set(args.digest) <= state["seen"] and time.time() < deadline:
                        cond.wait(0.2)
            if mine and resp.status in (200, 206):
                if args.mode == "barrier":
                    deadline = time.time() + 10
                    with lock:
                        while not state["barrier"] and time.time() < deadline:
                            if len(set(state["open"].values())) >= 2:
                                state["barrier"] = True
                                cond.notify_all()
                                break
                            cond.wait(0.2)
                elif args.mode in ("stall", "cut"):
                    limit, close = len(data) // 2, True
                elif args.mode == "cutonce":
                    with lock:
                        if start > 0 and not state["cut"]:
                            state["cut"] = True
                            limit, close = len(data) // 2, True
                elif args.mode == "cutat":
                    if start <= args.offset < start + len(data):
                        limit, close = args.offset - start, True
            self.send_response(resp.status)
            for k, v in resp.getheaders():
                if k.lower() not in ("connection", "transfer-encoding", "content-length"):
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            if close:
                self.send_header("Connection", "close")
            self.end_headers()
            if self.command == "HEAD":
                return
            try:
                if mine and args.mode == "hold":
                    self.wfile.flush()
                    self.wait_gone(rid)
                    return
                self.wfile.write(data[:limit])
                self.wfile.flush()
                if mine and args.mode == "stall":
                    log(ev="stalled", id=rid)
                    self.wait_gone(rid)
                    return
                if close:
                    log(ev="cut", id=rid, bytes=limit)
                    self.close_connection = True
                    return
                if rid is not None:
                    log(ev="sent", id=rid, status=resp.status, bytes=limit)
            except (BrokenPipeError, ConnectionResetError):
                if rid is not None:
                    log(ev="gone", id=rid, bytes=0)

        def wait_gone(self, rid):
            # The client reads nothing more: its going away ends the wait.
            self.connection.settimeout(1.0)
            deadline = time.time() + 300
            while time.time() < deadline:
                try:
                    if self.connection.recv(4096) == b"":
                        break
                except TimeoutError:
                    continue
                except OSError:
                    break
            log(ev="gone", id=rid, bytes=0)
            self.close_connection = True

        do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = forward

    srv = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
