"""Loopback peers for the HTTP client tests: an aiohttp application with scripted
routes, a raw HTTP/1.1 server for answers aiohttp will not send, a forward proxy
that records what it was asked, and a TLS server with a trustme authority."""

import asyncio
import dataclasses
import functools
import json
import random
import ssl

import pytest
import zstandard
from aiohttp import web


@dataclasses.dataclass
class Seen:
    method: str
    target: str
    headers: dict
    body: bytes


class Recorder:
    def __init__(self):
        self.seen: list[Seen] = []
        self.counts: dict[str, int] = {}
        self.changed = asyncio.Event()
        self.streamed = 0  # bytes written by endless bodies

    def add(self, seen: Seen, key: str) -> int:
        self.seen.append(seen)
        self.counts[key] = self.counts.get(key, 0) + 1
        self.changed.set()
        return self.counts[key]

    async def wait_count(self, key: str, n: int, timeout: float = 30):
        async def loop():
            while self.counts.get(key, 0) < n:
                self.changed.clear()
                await self.changed.wait()

        await asyncio.wait_for(loop(), timeout)


def sample_text(n: int) -> bytes:
    """n bytes of ASCII text that compress somewhat yet span many zstd blocks."""
    seed = bytes(random.Random(n).choices(b"abcdefghijklmnop", k=min(n, 1 << 16)))
    return (seed * (n // max(len(seed), 1) + 1))[:n]


BOMB_DECODED = 1 << 30  # four times the client's 256 MiB bound on decoded bodies


@functools.cache
def zstd_bomb_frame() -> bytes:
    """A zstd frame of a few kilobytes that decodes to BOMB_DECODED zero bytes."""
    c = zstandard.ZstdCompressor(level=1).compressobj()
    block = bytes(1 << 20)
    out = [c.compress(block) for _ in range(BOMB_DECODED >> 20)]
    out.append(c.flush())
    return b"".join(out)


def _app(rec: Recorder) -> web.Application:
    async def record(request: web.Request, key: str) -> int:
        body = await request.read()
        return rec.add(Seen(request.method, request.path_qs, dict(request.headers), body), key)

    async def status(request):
        await record(request, request.path)
        code = int(request.match_info["code"])
        return web.Response(status=code, text=f"status {code}")

    async def redirect(request):
        await record(request, "redirect")
        n = int(request.match_info["n"])
        if n == 0:
            return web.Response(text="arrived")
        raise web.HTTPFound(f"/redirect/{n - 1}")

    async def flaky(request):
        # 503 for the first three attempts of each key, then 200.
        n = await record(request, request.path)
        if n <= 3:
            return web.Response(status=503, text="busy")
        return web.Response(text=f"attempt {n}")

    async def echo(request):
        await record(request, "echo")
        return web.json_response(
            {"method": request.method, "headers": dict(request.headers), "body": (await request.read()).decode()}
        )

    async def zstd(request):
        await record(request, "zstd")
        data = zstandard.ZstdCompressor().compress("zstd body ✓".encode())
        return web.Response(body=data, headers={"content-encoding": "zstd", "content-type": "text/plain"})

    async def zstd_empty(request):
        await record(request, "zstd-empty")
        return web.Response(body=b"", headers={"content-encoding": "zstd"})

    async def gzip(request):
        await record(request, "gzip")
        return web.Response(body=b"\x1f\x8b\x08\x00", headers={"content-encoding": "gzip"})

    async def body(request):
        # /body?hex=...&ct=...: raw bytes with a chosen content type
        await record(request, "body")
        data = bytes.fromhex(request.query.get("hex", ""))
        headers = {}
        if "ct" in request.query:
            headers["content-type"] = request.query["ct"]
        return web.Response(body=data, headers=headers)

    async def chunked(request):
        await record(request, "chunked")
        resp = web.StreamResponse()
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        await resp.write(b"part one, ")
        await resp.write(b"part two")
        await resp.write_eof()
        return resp

    async def cookies(request):
        await record(request, "cookies")
        resp = web.Response(text="two cookies")
        resp.headers.add("set-cookie", "a=1")
        resp.headers.add("set-cookie", "b=2")
        return resp

    async def slow(request):
        await record(request, "slow")
        await asyncio.sleep(float(request.query.get("s", "0.5")))
        return web.Response(text="slow")

    async def zstd_size(request):
        # /zstd-size?n=...: a zstd body that decodes to exactly n bytes of text
        await record(request, "zstd-size")
        data = sample_text(int(request.query["n"]))
        return web.Response(
            body=zstandard.ZstdCompressor().compress(data),
            headers={"content-encoding": "zstd", "content-type": "text/plain"},
        )

    async def zstd_bomb(request):
        await record(request, "zstd-bomb")
        return web.Response(body=zstd_bomb_frame(), headers={"content-encoding": "zstd"})

    async def endless(request):
        # A chunked body that never ends; it stops only when the client hangs up.
        await record(request, "endless")
        resp = web.StreamResponse()
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        chunk = b"e" * (1 << 20)
        try:
            while True:
                await resp.write(chunk)
                rec.streamed += len(chunk)
        except (ConnectionError, RuntimeError):
            pass
        return resp

    app = web.Application()
    app.router.add_get("/zstd-size", zstd_size)
    app.router.add_get("/zstd-bomb", zstd_bomb)
    app.router.add_get("/endless", endless)
    app.router.add_get("/status/{code}", status)
    app.router.add_get("/redirect/{n}", redirect)
    app.router.add_route("*", "/flaky/{key}", flaky)
    app.router.add_route("*", "/echo", echo)
    app.router.add_get("/zstd", zstd)
    app.router.add_get("/zstd-empty", zstd_empty)
    app.router.add_get("/gzip", gzip)
    app.router.add_get("/body", body)
    app.router.add_get("/chunked", chunked)
    app.router.add_get("/cookies", cookies)
    app.router.add_get("/slow", slow)
    return app


class AppServer:
    def __init__(self, rec: Recorder, runner: web.AppRunner, port: int, scheme: str = "http"):
        self.rec = rec
        self.runner = runner
        self.port = port
        self.scheme = scheme

    def url(self, path: str = "/") -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"


async def _start_app(ssl_context=None, scheme="http") -> AppServer:
    rec = Recorder()
    runner = web.AppRunner(_app(rec))
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ssl_context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    return AppServer(rec, runner, port, scheme)


@pytest.fixture
async def http_server():
    server = await _start_app()
    yield server
    await server.runner.cleanup()


@pytest.fixture
async def tls_server():
    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    cert = ca.issue_cert("127.0.0.1", "localhost")
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    cert.configure_cert(ctx)
    server = await _start_app(ctx, "https")
    yield server
    await server.runner.cleanup()


class RawServer:
    """HTTP/1.1 over a plain asyncio server: records each request head and answers
    with the bytes `reply(seen)` returns; used where the answer must be exact."""

    def __init__(self, reply):
        self.reply = reply
        self.seen: list[Seen] = []
        self.server = None
        self.port = 0

    async def start(self):
        self.server = await asyncio.start_server(self._conn, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()

    def url(self, path: str = "/") -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    async def _conn(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        k, v = line.split(":", 1)
                        headers[k.strip().lower()] = v.strip()
                body = await reader.readexactly(int(headers.get("content-length", "0")))
                seen = Seen(method, target, headers, body)
                self.seen.append(seen)
                writer.write(self.reply(seen))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()


async def request_error(url: str, method: str = "GET", headers=None) -> Exception:
    """What a request fails with: always a plain Exception, whatever the cause."""
    from quillvane.http import Client

    with pytest.raises(Exception) as e:
        await Client().request(method, url, headers)
    assert type(e.value) is Exception
    return e.value


def raw_response(status: int, headers: list[tuple[bytes, bytes]], body: bytes = b"") -> bytes:
    out = b"HTTP/1.1 %d X\r\n" % status
    for k, v in headers:
        out += k + b": " + v + b"\r\n"
    out += b"content-length: %d\r\n\r\n" % len(body)
    return out + body


@pytest.fixture
async def raw_server():
    servers = []

    async def make(reply):
        s = await RawServer(reply).start()
        servers.append(s)
        return s

    yield make
    for s in servers:
        await s.stop()


@pytest.fixture
async def forward_proxy():
    """A forward proxy that answers for every upstream itself and records the
    absolute-form request it received."""
    proxy = await RawServer(
        lambda seen: raw_response(200, [(b"content-type", b"application/json")], json.dumps({"via": "proxy"}).encode())
    ).start()
    yield proxy
    await proxy.stop()
