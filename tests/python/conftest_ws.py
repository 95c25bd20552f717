"""Loopback WebSocket servers (the `websockets` library) for the quillvane.websocket tests.

`ws_server(handler)` starts a plain server and returns its URL; `wss_server(handler)`
starts a TLS one with a `trustme` certificate for 127.0.0.1 and points SSL_CERT_FILE
at the test CA (SSL_CERT_DIR is cleared so that only that CA is trusted).
"""

import asyncio
import contextlib
import logging
import ssl

import pytest
import trustme
import websockets


# The log bridge caches a logger's level at its first record: fix it before any.
logging.getLogger("quillvane_websocket").setLevel(logging.DEBUG)


class Served:
    def __init__(self, server, url):
        self.server = server
        self.url = url
        self.connections = []  # server-side connection objects, in accept order

    @property
    def port(self):
        return self.server.sockets[0].getsockname()[1]


@pytest.fixture
async def ws_server():
    started = []

    async def start(handler, *, ssl_context=None, port=0, **kwargs):
        served = None

        async def wrapped(ws):
            served.connections.append(ws)
            with contextlib.suppress(websockets.ConnectionClosed):
                await handler(ws)

        server = await websockets.serve(wrapped, "127.0.0.1", port, ssl=ssl_context, **kwargs)
        scheme = "wss" if ssl_context else "ws"
        served = Served(server, f"{scheme}://127.0.0.1:{server.sockets[0].getsockname()[1]}/")
        started.append(server)
        return served

    yield start
    for server in started:
        server.close()
        with contextlib.suppress(Exception):
            await asyncio.wait_for(server.wait_closed(), 5)


@pytest.fixture(scope="session")
def test_ca():
    return trustme.CA()


@pytest.fixture
def trusted_ca(test_ca, tmp_path, monkeypatch):
    """Makes the WebSocket client trust only the test CA."""
    pem = tmp_path / "ca.pem"
    test_ca.cert_pem.write_to_path(str(pem))
    monkeypatch.setenv("SSL_CERT_FILE", str(pem))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    return pem


@pytest.fixture
def server_tls(test_ca):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    test_ca.issue_cert("127.0.0.1", "localhost").configure_cert(ctx)
    return ctx


async def echo(ws):
    async for m in ws:
        await ws.send(m)


async def silent(ws):
    await ws.wait_closed()


async def noop(sender):
    return None


def log_lines(caplog, level=None):
    return [
        r.getMessage()
        for r in caplog.records
        if r.name == "quillvane_websocket" and (level is None or r.levelno == level)
    ]


async def eventually(predicate, timeout=5.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while loop.time() < end:
        if predicate():
            return True
        await asyncio.sleep(0.01)
    return predicate()
