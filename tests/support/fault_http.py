"""A small HTTP server for what a stock server will not do on demand.

    fault_http.py ROOT LOG

Serves the files of ROOT on a free port of 127.0.0.1, prints the port on a
line of its own once it listens, and appends one line per request to LOG
("GET PATH RANGE"). Paths:

  /stall/NAME?at=N[,M...][&fwd=URL]  200 (or 206 for a range) with the whole
        length announced; stops sending at the absolute offsets N, M, ... (one
        per request, in order) and holds the connection open until the client
        gives up. With fwd, a request with a range is redirected there instead.
  /stallfirst/NAME     headers with the length, then not one byte.
  /norange/NAME?at=N   no ranges: always 200 and the whole file from byte 0; the
        first request stops at offset N.
  /partial/NAME        206 with the whole file and its Content-Range, asked for a
        range or not.
  /chunked/NAME        chunked transfer coding, no length.
  /big404?len=N        404 with an N-byte body (20000 by default).
  /redir/K/NAME        K redirects (302) before /redir/0/NAME serves the file.

A stall line "stall PATH OFFSET" is logged when the server stops sending.
"""
import os
import re
import select
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]
LOG = sys.argv[2]
LOCK = threading.Lock()
STALLS = {}  # request path with its query -> requests served so far (for the list of stall offsets)
STALL_LIMIT_S = 120


def log(line):
    with LOCK:
        with open(LOG, "a") as f:
            f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except (ConnectionResetError, BrokenPipeError):
            pass

    def data(self, name):
        path = os.path.join(ROOT, os.path.basename(name))
        with open(path, "rb") as f:
            return f.read()

    def range_start(self):
        m = re.match(r"bytes=(\d+)-$", self.headers.get("Range", ""))
        return int(m.group(1)) if m else None

    def hold(self):
        # Until the client closes the connection (or a long time passes).
        end = time.time() + STALL_LIMIT_S
        while time.time() < end:
            r, _, _ = select.select([self.connection], [], [], 0.1)
            if r:
                try:
                    if not self.connection.recv(4096):
                        break
                except OSError:
                    break
        self.close_connection = True

    def send_body(self, body, start, total, ranged, stop=None):
        self.send_response(206 if ranged else 200)
        self.send_header("Content-Length", str(len(body) - start))
        if ranged:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, total - 1, total))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        end = len(body) if stop is None else max(start, min(stop, len(body)))
        pos = start
        while pos < end:
            n = min(65536, end - pos)
            self.wfile.write(body[pos:pos + n])
            pos += n
        self.wfile.flush()
        return end

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        start = self.range_start()
        log("GET %s %s" % (self.path, self.headers.get("Range", "-")))
        parts = url.path.strip("/").split("/")
        kind = parts[0]
        try:
            if kind == "stall":
                if start is not None and "fwd" in query:
                    self.send_response(302)
                    self.send_header("Location", query["fwd"][0])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = self.data(parts[1])
                offsets = [int(x) for x in query.get("at", [""])[0].split(",") if x]
                with LOCK:
                    n = STALLS.get(self.path, 0)
                    STALLS[self.path] = n + 1
                stop = offsets[n] if n < len(offsets) else None
                begin = start or 0
                end = self.send_body(body, begin, len(body), start is not None, stop)
                if stop is not None:
                    log("stall %s %d" % (url.path, end))
                    self.hold()
            elif kind == "stallfirst":
                body = self.data(parts[1])
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.flush()
                log("stall %s 0" % url.path)
                self.hold()
            elif kind == "norange":
                body = self.data(parts[1])
                with LOCK:
                    n = STALLS.get(self.path, 0)
                    STALLS[self.path] = n + 1
                stop = int(query.get("at", ["0"])[0]) if n == 0 else None
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                end = len(body) if stop is None else stop
                self.wfile.write(body[:end])
                self.wfile.flush()
                if stop is not None:
                    log("stall %s %d" % (url.path, end))
                    self.hold()
            elif kind == "partial":
                body = self.data(parts[1])
                self.send_body(body, start or 0, len(body), True)
            elif kind == "chunked":
                body = self.data(parts[1])
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for pos in range(0, len(body), 8192):
                    chunk = body[pos:pos + 8192]
                    self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            elif kind == "big404":
                n = int(query.get("len", ["20000"])[0])
                self.send_response(404)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(n))
                self.end_headers()
                self.wfile.write(b"<html>" + b"n" * max(0, n - 6))
                self.wfile.flush()
            elif kind == "redir" and len(parts) >= 3:
                k = int(parts[1])
                if k > 0:
                    self.send_response(302)
                    self.send_header("Location", "/redir/%d/%s" % (k - 1, parts[2]))
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                else:
                    body = self.data(parts[2])
                    self.send_body(body, start or 0, len(body), start is not None)
            else:
                self.send_error(404)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except FileNotFoundError:
            self.send_error(404)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
