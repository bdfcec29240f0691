"""A small threaded HTTP(S) server base shared by the stand-ins.

It records every request it receives, never looks a name up (the standard library's
``HTTPServer.server_bind`` does a reverse lookup of its own address, which would leave the
machine), and runs in a daemon thread until ``stop()``.
"""
from __future__ import annotations

import http.server
import socket
import socketserver
import ssl
import threading
import urllib.parse
from dataclasses import dataclass, field
from typing import Callable, List, Optional, Tuple


@dataclass
class RecordedRequest:
    method: str
    path: str                                # path without the query
    query: List[Tuple[str, str]]             # query pairs, in order
    headers: List[Tuple[str, str]]           # header pairs, in order
    body: bytes
    time: float = 0.0                        # time.monotonic() on arrival
    client: Tuple[str, int] = ("", 0)

    def header(self, name: str) -> Optional[str]:
        name = name.lower()
        for key, value in self.headers:
            if key.lower() == name:
                return value
        return None

    @property
    def form(self) -> List[Tuple[str, str]]:
        """The body as url-encoded form fields, in order."""
        return urllib.parse.parse_qsl(self.body.decode("utf-8", "replace"), keep_blank_values=True)

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", "replace")


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def get_request(self):
        # Headers and body go out in separate writes; without this each answer on a fresh
        # connection waits for the client's delayed ACK (about 40 ms on loopback).
        sock, address = super().get_request()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock, address

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        host, port = self.server_address[:2]
        self.server_name = host
        self.server_port = port


class StandInHandler(http.server.BaseHTTPRequestHandler):
    """Base request handler: reads the body, records the request, dispatches to ``handle_request``.

    Subclasses implement ``handle_request(self, req: RecordedRequest)`` and answer with
    ``self.reply(...)``. ``self.stand_in`` is the owning :class:`StandInServer`.
    """

    protocol_version = "HTTP/1.1"
    stand_in: "StandInServer"

    def log_message(self, format, *args):  # keep test output quiet
        pass

    def _dispatch(self):
        import time
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        parts = urllib.parse.urlsplit(self.path)
        req = RecordedRequest(
            method=self.command,
            path=parts.path,
            query=urllib.parse.parse_qsl(parts.query, keep_blank_values=True),
            headers=list(self.headers.items()),
            body=body,
            time=time.monotonic(),
            client=self.client_address[:2],
        )
        self.stand_in._record(req)
        self.handle_request(req)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _dispatch

    def handle_request(self, req: RecordedRequest) -> None:  # pragma: no cover - abstract
        self.reply(404, b"")

    def reply(self, status: int, body: bytes | str = b"", content_type: str = "text/plain",
              headers: Optional[List[Tuple[str, str]]] = None) -> None:
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for key, value in headers or []:
            self.send_header(key, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


class StandInServer:
    """Runs a handler class on ``host:port`` (port 0 picks a free one) in a daemon thread."""

    def __init__(self, handler: type, host: str = "127.0.0.1", port: int = 0,
                 tls: Optional[ssl.SSLContext] = None):
        self.requests: List[RecordedRequest] = []
        self._lock = threading.Lock()
        owner = self
        self._handler = type(handler.__name__, (handler,), {"stand_in": owner})
        self._server = _Server((host, port), self._handler, bind_and_activate=True)
        if tls is not None:
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True)
        self.host = host
        self.port = self._server.server_address[1]
        self.scheme = "https" if tls is not None else "http"
        self._thread: Optional[threading.Thread] = None
        self.on_request: Optional[Callable[[RecordedRequest], None]] = None

    @property
    def url(self) -> str:
        return f"{self.scheme}://{self.host}:{self.port}"

    def _record(self, req: RecordedRequest) -> None:
        with self._lock:
            self.requests.append(req)
        if self.on_request is not None:
            self.on_request(req)

    def recorded(self, method: Optional[str] = None, path: Optional[str] = None) -> List[RecordedRequest]:
        with self._lock:
            return [r for r in self.requests
                    if (method is None or r.method == method) and (path is None or r.path == path)]

    def clear(self) -> None:
        with self._lock:
            self.requests.clear()

    def start(self) -> "StandInServer":
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name=f"stand-in {self.url}", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._thread is not None:  # shutdown() waits for a serve_forever() that never started
            self._server.shutdown()
        self._server.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)

    def __enter__(self) -> "StandInServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
