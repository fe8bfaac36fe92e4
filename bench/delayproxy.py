#!/usr/bin/env python3
"""The test bed's counting reverse proxy with a fixed delay before each
request is forwarded: a registry one round trip away.

Usage: delayproxy.py --upstream HOST:PORT --log FILE --delay-ms N --port-file FILE
Listens on a free port of 127.0.0.1 and writes it to the port file (last).
The log has the counting proxy's format (tests/testbed/README.md).
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "testbed"))
import countproxy  # noqa: E402
from tlsserver import Server  # noqa: E402


class Handler(countproxy.Handler):
    # Like a registry, send each write at once (no Nagle delay between the
    # head and the body of an answer).
    disable_nagle_algorithm = True

    def _delayed(self):
        time.sleep(self.server.delay)
        self._proxy()

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = _delayed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--delay-ms", type=float, required=True)
    ap.add_argument("--port-file", required=True)
    a = ap.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.upstream = a.upstream
    srv.count_log = a.log
    srv.delay = a.delay_ms / 1000.0
    open(a.log, "a").close()
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(a.port_file + ".tmp", a.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
