"""Threaded HTTP server of the test bed's helpers, optionally speaking TLS."""
import http.server
import socket
import ssl
import sys


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Clients open many connections at once (parallel layer reads); with the
    # default backlog of 5 the ones beyond it wait for a SYN retransmission.
    request_queue_size = 128

    tls = None  # an ssl.SSLContext to serve HTTPS

    def finish_request(self, request, client_address):
        # runs in the connection's own thread, so a slow handshake blocks no one
        if self.tls is not None:
            request.settimeout(60)
            request = self.tls.wrap_socket(request, server_side=True)
            request.settimeout(None)
            try:
                self.RequestHandlerClass(request, client_address, self)
            finally:
                request.close()
            return
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (BrokenPipeError, ConnectionResetError, socket.timeout, ssl.SSLError)):
            return
        super().handle_error(request, client_address)
