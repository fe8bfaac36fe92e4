#!/usr/bin/env python3
"""A reverse proxy in front of a plain HTTP registry that logs every request
(when it came and ended, its Range and status) and misbehaves on request, as
a registry or its front end would.

usage: pull_partsproxy.py --upstream HOST:PORT --log FILE --mode MODE [--digest D ...] [options]

Every request is forwarded (one upstream connection per request) and its
answer streamed back. The log holds JSON lines; for GETs of
.../blobs/<digest>:
  {"ev": "open", "id": n, "digest": d, "range": "bytes=a-b" or ""}
  {"ev": "sent", "id": n, "status": s, "bytes": k}      the answer went out in full
  {"ev": "gone", "id": n, "bytes": k}                    the client went away first
  {"ev": "cut", "id": n, "bytes": k}                     cut on purpose (see modes)
  {"ev": "stalled", "id": n}                             (mode stall)
and for every request, blob or not, as it comes and once it has ended:
  {"ev": "came", "n": k}
  {"ev": "req", "n": k, "client": ip, "method": m, "path": p, "range": r,
   "blob": digest or "", "t": arrived, "answered": status line sent,
   "end": ended, "status": s, "how": "sent"|"gone"|"cut"|"held",
   "content_range": as answered or "", "retry_after": as answered or "",
   "not_before": when that Retry-After ends or null}
  {"ev": "most", "all": a, "blob": b}    the most requests, and blob GETs, in
                                         flight at once so far (written when
                                         either grows)
All times are seconds of the proxy's own monotonic clock. A request is in
flight from the moment its request line was read until its answer ended.

Modes (the --digest blobs only, all blobs when none is given, where a mode
speaks of blobs):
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
  limit    a front end that lets each client address have --max-in-flight
           blob GETs in flight at once: one more is answered 429 Too Many
           Requests with Retry-After (not forwarded)
  once429  the first blob GET is answered 429 Too Many Requests with
           Retry-After (not forwarded); the others are forwarded
  unavailable  every request (of any kind) that comes within --window
           seconds of the first request (--window-from request) or of the
           first blob GET (--window-from blob) is answered 503 Service
           Unavailable, with Retry-After when --retry-after is given;
           --window forever: every request from then on
  rangebefore  a ranged blob GET of bytes=a-b with a > 0 is answered with
           the registry's 206 for bytes=(a-1)-b (its Content-Range starts
           before the range asked)
  rangeshort   a ranged blob GET of bytes=a-b with b > a is answered with
           the registry's 206 for bytes=a-(b-1) (its Content-Range ends short)
Options:
  --offset N          (cutat) the blob offset
  --gate G            answers for blob G wait until every --digest blob has
                      been requested (at most 30 s), whatever the mode
  --max-in-flight N   (limit) blob GETs in flight per client address; default 2
  --retry-after S     seconds the 429 and 503 answers ask for (default: 1 for
                      limit and once429, none for unavailable)
  --retry-after-date  Retry-After as an HTTP date (now + S, rounded up to a
                      whole second) instead of seconds
  --window T          (unavailable) seconds, or "forever"; default 2
  --window-from W     (unavailable) "request" (default) or "blob"
Listens on a free port of 127.0.0.1 and prints "PORT <n>" once ready.
"""

import argparse
import email.utils
import http.client
import http.server
import json
import math
import re
import select
import socket
import socketserver
import sys
import threading
import time
import traceback


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many connections may open at once (a client and four pulls of it).
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that resets its connection between requests is no error.
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionResetError, BrokenPipeError, TimeoutError)):
            return
        sys.stderr.write("pull_partsproxy: request from %s failed: %s\n%s" % (
            client_address, exc, traceback.format_exc()))
        sys.stderr.flush()


REASONS = {429: "Too Many Requests", 503: "Service Unavailable"}
CHUNK = 64 * 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--mode", required=True,
                    choices=["log", "barrier", "norange", "hold", "stall", "cut", "cutonce", "cutat",
                             "limit", "once429", "unavailable", "rangebefore", "rangeshort"])
    ap.add_argument("--digest", action="append", default=[])
    ap.add_argument("--offset", type=int, default=0)
    ap.add_argument("--gate", default="")
    ap.add_argument("--max-in-flight", type=int, default=2)
    ap.add_argument("--retry-after", type=int, default=None)
    ap.add_argument("--retry-after-date", action="store_true")
    ap.add_argument("--window", default="2")
    ap.add_argument("--window-from", choices=["request", "blob"], default="request")
    args = ap.parse_args()
    if args.retry_after is None and args.mode in ("limit", "once429"):
        args.retry_after = 1
    window = math.inf if args.window == "forever" else float(args.window)

    lock = threading.Lock()
    cond = threading.Condition(lock)
    state = {
        "next": 0, "n": 0, "open": {}, "barrier": False, "cut": False, "seen": set(),
        "once429": False, "window_start": None,
        "all": 0, "blobs": 0, "most_all": 0, "most_blob": 0,
        "admitted": {},  # client address -> blob GETs forwarded and not ended (limit)
    }
    logf = open(args.log, "a", buffering=1)

    def log(**kw):
        with lock:
            logf.write(json.dumps(kw) + "\n")

    def targeted(digest):
        return not args.digest or digest in args.digest

    def retry_after_header(now_mono):
        """The Retry-After value and the monotonic time it ends, or ("", None)."""
        if args.retry_after is None:
            return "", None
        if not args.retry_after_date:
            return str(args.retry_after), now_mono + args.retry_after
        wall = time.time()
        at = math.ceil(wall + args.retry_after)
        return email.utils.formatdate(at, usegmt=True), now_mono + (at - wall)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def forward(self):
            arrived = time.monotonic()
            client = self.client_address[0]
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            m = re.search(r"/blobs/(sha256:[0-9a-f]{64})$", self.path.split("?")[0])
            digest = m.group(1) if m and self.command == "GET" else None
            mine = digest is not None and targeted(digest)
            # Header lines in order, repeated ones (Accept) each on its own.
            headers = [(k, v) for k, v in self.headers.items() if k.lower() != "connection"]
            rng = self.headers.get("Range", "")
            if mine and args.mode == "norange":
                headers = [(k, v) for k, v in headers if k.lower() != "range"]
            if mine and args.mode in ("rangebefore", "rangeshort"):
                rm = re.fullmatch(r"bytes=(\d+)-(\d+)", rng)
                if rm:
                    a, b = int(rm.group(1)), int(rm.group(2))
                    if args.mode == "rangebefore" and a > 0:
                        a -= 1
                    elif args.mode == "rangeshort" and b > a:
                        b -= 1
                    headers = [(k, v) for k, v in headers if k.lower() != "range"]
                    headers.append(("Range", "bytes=%d-%d" % (a, b)))
            rid = None
            with lock:
                n = state["n"]
                state["n"] += 1
                state["all"] += 1
                if digest is not None:
                    state["blobs"] += 1
                grew = False
                if state["all"] > state["most_all"]:
                    state["most_all"], grew = state["all"], True
                if state["blobs"] > state["most_blob"]:
                    state["most_blob"], grew = state["blobs"], True
                if grew:
                    logf.write(json.dumps({"ev": "most", "all": state["most_all"],
                                           "blob": state["most_blob"]}) + "\n")
                if digest is not None:
                    rid = state["next"]
                    state["next"] += 1
                    state["open"][rid] = digest
                    state["seen"].add(digest)
                    cond.notify_all()
            log(ev="came", n=n)
            if rid is not None:
                log(ev="open", id=rid, digest=digest, range=rng)
            rec = {"ev": "req", "n": n, "client": client, "method": self.command, "path": self.path,
                   "range": rng, "blob": digest or "", "t": arrived, "answered": None, "end": None,
                   "status": 0, "how": "", "content_range": "", "retry_after": "", "not_before": None}
            admitted = False
            try:
                refusal = self.refusal(digest, mine, client, arrived)
                if refusal == 0 and mine and args.mode == "limit":
                    admitted = True
                if refusal:
                    self.refuse(refusal, rid, rec)
                else:
                    self.answer(headers, body, rid, digest, mine, rec)
            except (BrokenPipeError, ConnectionResetError):
                rec["how"] = "gone"
                self.close_connection = True
            finally:
                rec["end"] = time.monotonic()
                with lock:
                    state["all"] -= 1
                    if digest is not None:
                        state["blobs"] -= 1
                    if admitted:
                        state["admitted"][client] -= 1
                    if rid is not None:
                        state["open"].pop(rid, None)
                    cond.notify_all()
                log(**rec)

        def refusal(self, digest, mine, client, arrived):
            """The status that answers this request without forwarding it, or 0."""
            with lock:
                if args.mode == "unavailable":
                    if state["window_start"] is None and (args.window_from == "request" or digest is not None):
                        state["window_start"] = arrived
                    start = state["window_start"]
                    if start is not None and arrived - start < window:
                        return 503
                elif mine and args.mode == "once429":
                    if not state["once429"]:
                        state["once429"] = True
                        return 429
                elif mine and args.mode == "limit":
                    have = state["admitted"].get(client, 0)
                    if have >= args.max_in_flight:
                        return 429
                    state["admitted"][client] = have + 1
            return 0

        def refuse(self, status, rid, rec):
            text = json.dumps({"errors": [{"code": "TOOMANYREQUESTS" if status == 429 else "UNAVAILABLE",
                                           "message": REASONS[status]}]}).encode()
            now = time.monotonic()
            value, not_before = retry_after_header(now)
            rec.update(answered=now, status=status, retry_after=value, not_before=not_before)
            self.send_response(status, REASONS[status])
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(text)))
            if value:
                self.send_header("Retry-After", value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(text)
            self.wfile.flush()
            rec["how"] = "sent"
            if rid is not None:
                log(ev="sent", id=rid, status=status, bytes=len(text))

        def answer(self, headers, body, rid, digest, mine, rec):
            conn = http.client.HTTPConnection(args.upstream, timeout=120)
            try:
                conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
                for k, v in headers:
                    if k.lower() != "content-length":
                        conn.putheader(k, v)
                if body is not None:
                    conn.putheader("Content-Length", str(len(body)))
                conn.endheaders(body)
                resp = conn.getresponse()
                self.relay(resp, rid, digest, mine, rec)
            finally:
                conn.close()

        def relay(self, resp, rid, digest, mine, rec):
            declared = resp.getheader("Content-Length")
            data = None
            if self.command == "HEAD":
                size = int(declared) if declared is not None else 0
                data = b""
            elif declared is None:
                data = resp.read()  # chunked or to the end: small documents
                size = len(data)
            else:
                size = int(declared)
            start = 0
            cr = resp.getheader("Content-Range") or ""
            m = re.match(r"bytes (\d+)-", cr)
            if m:
                start = int(m.group(1))
            limit = size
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
                    limit, close = size // 2, True
                elif args.mode == "cutonce":
                    with lock:
                        if start > 0 and not state["cut"]:
                            state["cut"] = True
                            limit, close = size // 2, True
                elif args.mode == "cutat":
                    if start <= args.offset < start + size:
                        limit, close = args.offset - start, True
            rec.update(answered=time.monotonic(), status=resp.status, content_range=cr)
            self.send_response(resp.status, resp.reason)
            for k, v in resp.getheaders():
                if k.lower() not in ("connection", "transfer-encoding", "content-length"):
                    self.send_header(k, v)
            self.send_header("Content-Length", str(size))
            if close:
                self.send_header("Connection", "close")
            self.end_headers()
            if self.command == "HEAD":
                self.wfile.flush()
                rec["how"] = "sent"
                return
            try:
                if mine and args.mode == "hold":
                    self.wfile.flush()
                    rec["how"] = "held"
                    self.wait_gone(rid)
                    return
                sent = 0
                if data is not None:
                    self.wfile.write(data[:limit])
                    sent = min(limit, len(data))
                else:
                    while sent < limit:
                        chunk = resp.read(min(CHUNK, limit - sent))
                        if not chunk:
                            break
                        if self.client_left():
                            raise ConnectionResetError("the client went away")
                        self.wfile.write(chunk)
                        sent += len(chunk)
                self.wfile.flush()
                if mine and args.mode == "stall":
                    log(ev="stalled", id=rid)
                    rec["how"] = "held"
                    self.wait_gone(rid)
                    return
                if close:
                    log(ev="cut", id=rid, bytes=limit)
                    rec["how"] = "cut"
                    self.close_connection = True
                    return
                rec["how"] = "sent"
                if rid is not None:
                    log(ev="sent", id=rid, status=resp.status, bytes=limit)
            except (BrokenPipeError, ConnectionResetError):
                rec["how"] = "gone"
                self.close_connection = True
                if rid is not None:
                    log(ev="gone", id=rid, bytes=0)

        def client_left(self):
            # The request is over for the client once it closed or reset its
            # connection: so the request stops counting as in flight at once,
            # not only when a write fails.
            try:
                ready, _, _ = select.select([self.connection], [], [], 0)
                return bool(ready) and self.connection.recv(1, socket.MSG_PEEK) == b""
            except OSError:
                return True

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
