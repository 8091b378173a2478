"""A local Hub-compatible server for the tests: revision lookup, paged tree
listing and file downloads, on 127.0.0.1 over HTTP or HTTPS."""

import gzip
import hashlib
import json
import ssl
import subprocess
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path


def oid_of(data: bytes) -> str:
    """Git's blob id, as the Hub lists it for a file kept in Git."""
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def lfs_pointer(data: bytes) -> bytes:
    return b"version https://git-lfs.github.com/spec/v1\noid sha256:%s\nsize %d\n" % (
        hashlib.sha256(data).hexdigest().encode(), len(data))


class HubState:
    def __init__(self):
        self.commit = "0123456789abcdef0123456789abcdef01234567"
        self.revisions = {}  # revision -> commit; anything else answers 404
        self.files = {}  # repository path -> bytes, or (size, byte) for generated content
        self.lfs = set()  # repository paths listed as Git LFS files
        self.revision_padding = 0  # bytes of filler in the revision answer
        self.redirect = None  # callable(request path) -> Location of a 302 answer, or None
        self.directories = []
        self.page_size = 1000
        self.link = None  # callable(page_index, next_url) -> Link header text, or None for the default
        self.download_override = {}  # path -> bytes served instead of the planned content
        self.redirect_downloads_to = None  # base URL downloads are redirected to
        self.gzip_bodies = False
        # Answers sent slowly, drip_rate bytes a second: "head" (every status
        # line and header), "revision" and "tree" (drip_padding bytes of white
        # space ahead of the JSON), "download" (the whole file).
        self.drip = set()
        self.drip_rate = 2
        self.drip_padding = 10 << 20
        self.requests = []  # (path, headers)
        self.lock = threading.Lock()
        self.closed = threading.Event()

    def size_of(self, path):
        data = self.files[path]
        return data[0] if isinstance(data, tuple) else len(data)

    def content_of(self, path):
        data = self.files[path]
        return data if isinstance(data, bytes) else data[1] * data[0]

    def entry_of(self, path):
        data = self.content_of(path)
        entry = {"type": "file", "oid": oid_of(data), "path": path, "size": len(data)}
        if path in self.lfs:
            pointer = lfs_pointer(data)
            entry["oid"] = oid_of(pointer)
            entry["lfs"] = {"oid": hashlib.sha256(data).hexdigest(), "size": len(data), "pointerSize": len(pointer)}
        return entry


def make_handler(state: HubState, base_url):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # head and body are written apart

        def log_message(self, *args):
            pass

        def drip_out(self, data: bytes):
            """Writes data a byte at a time at the drip rate, until the client
            leaves or the server closes."""
            for i in range(len(data)):
                if state.closed.wait(1 / state.drip_rate):
                    return False
                try:
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                except OSError:
                    return False
            return True

        def send_head(self, status, headers):
            if "head" not in state.drip:
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.end_headers()
                return True
            lines = [f"HTTP/1.1 {status} {self.responses[status][0]}"] + [f"{n}: {v}" for n, v in headers]
            return self.drip_out(("\r\n".join(lines) + "\r\n\r\n").encode())

        def send_body(self, status, body: bytes, content_type="application/json", headers=(), answer=None):
            lead = b" " * state.drip_padding if answer in state.drip and answer != "download" else b""
            if state.gzip_bodies and "gzip" in self.headers.get("Accept-Encoding", ""):
                body = gzip.compress(body)
                headers = list(headers) + [("Content-Encoding", "gzip")]
            headers = [("Content-Type", content_type), ("Content-Length", str(len(lead) + len(body))), *headers]
            if not self.send_head(status, headers) or not self.drip_out(lead):
                return
            if answer == "download" and answer in state.drip:
                self.drip_out(body)
            else:
                self.wfile.write(body)

        def do_GET(self):
            with state.lock:
                state.requests.append((self.path, dict(self.headers)))
            location = state.redirect(self.path) if state.redirect else None
            if location:
                self.send_response(302)
                self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            url = urllib.parse.urlsplit(self.path)
            parts = [urllib.parse.unquote(p) for p in url.path.split("/")[1:]]
            query = urllib.parse.parse_qs(url.query)
            if parts[:2] == ["api", "datasets"] and len(parts) == 6 and parts[4] == "revision":
                commit = state.revisions.get(parts[5])
                if commit is None:
                    return self.send_body(404, b'{"error":"Revision not found"}')
                answer = {"id": f"{parts[2]}/{parts[3]}", "sha": commit}
                if state.revision_padding:
                    answer["padding"] = "x" * state.revision_padding
                return self.send_body(200, json.dumps(answer).encode(), answer="revision")
            if parts[:2] == ["api", "datasets"] and len(parts) == 6 and parts[4] == "tree":
                return self.tree(parts[5], query)
            if parts[:1] == ["datasets"] and len(parts) >= 6 and parts[3] == "resolve":
                return self.download("/".join(parts[5:]))
            self.send_body(404, b"{}")

        def tree(self, commit, query):
            entries = [{"type": "directory", "oid": "f" * 40, "path": d} for d in state.directories]
            for path in state.files:
                entries.append(state.entry_of(path))
            page = int(query.get("page", ["0"])[0])
            chunk = entries[page * state.page_size:(page + 1) * state.page_size]
            headers = []
            more = (page + 1) * state.page_size < len(entries)
            next_url = f"{base_url()}/api/datasets/x/y/tree/{commit}?recursive=true&limit=1000&page={page + 1}"
            if state.link is not None:
                text = state.link(page, next_url)
                if text is not None:
                    headers.append(("Link", text))
            elif more:
                headers.append(("Link", f'<{next_url}>; rel="next"'))
            self.send_body(200, json.dumps(chunk).encode(), headers=headers, answer="tree")

        def download(self, path):
            if state.redirect_downloads_to:
                self.send_response(302)
                self.send_header("Location", state.redirect_downloads_to + self.path)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if path in state.download_override:
                return self.send_body(200, state.download_override[path], "application/octet-stream", answer="download")
            if path not in state.files:
                return self.send_body(404, b"{}")
            data = state.files[path]
            if isinstance(data, bytes) or "download" in state.drip:
                return self.send_body(200, state.content_of(path), "application/octet-stream", answer="download")
            size, byte = data
            if not self.send_head(200, [("Content-Length", str(size))]):
                return
            block = byte * (1 << 20)
            left = size
            while left:
                n = min(left, len(block))
                self.wfile.write(block[:n])
                left -= n

    return Handler


class HubServer:
    def __init__(self, tls_context=None, host="127.0.0.1"):
        self.state = HubState()
        scheme = "https" if tls_context else "http"
        self.httpd = ThreadingHTTPServer((host, 0), make_handler(self.state, lambda: self.url))
        if tls_context:
            self.httpd.socket = tls_context.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"{scheme}://{host}:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.state.closed.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def one_file_hub():
    """A server whose "main" is its commit, holding one small CSV file."""
    server = HubServer()
    server.state.revisions["main"] = server.state.commit
    server.state.files = {"data/train.csv": b"a,b\n1,2\n"}
    return server


def make_test_ca(directory: Path):
    """A certificate authority and a server certificate for 127.0.0.1 and
    localhost, made with the openssl command; returns (ca_pem, tls_context)."""
    d = Path(directory)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=vostrel test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    (d / "san.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(d / "server.pem", d / "server.key")
    return d / "ca.pem", context
