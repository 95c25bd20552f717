"""Lifetimes the caller controls: aclose and `async with` on both iterators, the
cycle collector and callbacks, live stats, and the persistent iterator's current
Sender. Real `websockets` servers and raw TCP peers on loopback; real time."""

import asyncio
import contextlib
import datetime
import gc
import logging
import time
import weakref

import pytest

from conftest_ws import eventually, log_lines, noop, ws_server  # noqa: F401  (fixtures)
from quillvane.websocket import Message, Request, conn, persist_conn

HOUR = datetime.timedelta(hours=1)
OPENERS = {"conn": conn, "persist_conn": persist_conn}


def close_recorder():
    """A handler that sends "hello", then waits for the client to close; it records
    the close code it received."""
    codes = []

    async def handler(ws):
        await ws.send("hello")
        await ws.wait_closed()
        codes.append(ws.close_code)

    return handler, codes


@pytest.mark.parametrize("opener", list(OPENERS))
async def test_async_with_closes_with_a_handshake_and_everything_after_fails(ws_server, opener):
    handler, codes = close_recorder()
    served = await ws_server(handler)
    sender, it = await OPENERS[opener](Request(served.url), HOUR, noop, noop)
    async with it as entered:
        assert entered is it
        assert (await it.__anext__()).payload == "hello"
        pending = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.05)
    with pytest.raises(Exception, match="^Connection closed$"):
        await pending
    assert await eventually(lambda: codes == [1000])
    with pytest.raises(Exception, match="^Connection closed$"):
        await it.__anext__()
    with pytest.raises(Exception, match="^send failed because receiver is gone$"):
        await sender.send(Message.Text("late"))
    # Closing again, in both ways, is harmless and quick.
    await asyncio.wait_for(it.aclose(), 1)
    await asyncio.wait_for(it.aclose(), 1)
    await asyncio.sleep(0.3)
    assert len(served.connections) == 1  # nothing reconnected


async def test_aclose_during_the_backoff_stops_reconnecting(ws_server, caplog):
    async def drop_at_once(ws):
        return None

    served = await ws_server(drop_at_once)
    _, it = await persist_conn(Request(served.url), HOUR, noop, noop)
    waiting = asyncio.ensure_future(it.__anext__())
    assert await eventually(lambda: "Try again in 1 second" in log_lines(caplog, logging.WARNING))
    started = time.monotonic()
    await it.aclose()
    with pytest.raises(Exception, match="^Connection closed$"):
        await waiting
    assert time.monotonic() - started < 0.9  # the backoff's second did not run out
    await asyncio.sleep(1.5)
    assert len(served.connections) == 1


async def test_aclose_during_a_reconnects_handshake(ws_server):
    async def close_on_request(ws):
        await ws.recv()
        await ws.close(1000, "bye")

    served = await ws_server(close_on_request)
    port = served.port
    _, it = await persist_conn(Request(served.url), HOUR, noop, noop)
    await asyncio.sleep(1.1)  # a connection this old reconnects without a backoff
    served.server.close()
    await served.server.wait_closed()

    # The next server accepts TCP and never answers the upgrade.
    peers = []

    async def mute(reader, writer):
        peers.append(reader)
        await reader.read()  # until the client goes away

    mute_server = await asyncio.start_server(mute, "127.0.0.1", port)
    try:
        await it.sender.send(Message.Text("close please"))
        waiting = asyncio.ensure_future(it.__anext__())
        assert await eventually(lambda: len(peers) == 1)
        started = time.monotonic()
        await it.aclose()
        with pytest.raises(Exception, match="^Connection closed$"):
            await waiting
        assert time.monotonic() - started < 1
        assert await eventually(lambda: peers[0].at_eof())  # the half-made connection is gone
    finally:
        mute_server.close()


class Bot:
    """The usual class-based bot: it owns its iterator and hands it its own bound
    methods, a cycle through native state."""

    def __init__(self):
        self.it = None
        self.connected = 0

    async def on_connected(self, sender):
        self.connected += 1

    async def on_heartbeat(self, sender):
        pass

    async def start(self, opener, url):
        _, self.it = await OPENERS[opener](Request(url), HOUR, self.on_connected, self.on_heartbeat)


@pytest.mark.parametrize("opener", list(OPENERS))
async def test_a_dropped_bot_is_collected_and_its_connection_closed(ws_server, opener):
    handler, codes = close_recorder()
    served = await ws_server(handler)
    bot = Bot()
    await bot.start(opener, served.url)
    assert bot.connected == 1
    ref = weakref.ref(bot)
    del bot
    # The loop's handle of the step that resumed us still holds the connect future
    # (and its result, the iterator) until the step ends.
    await asyncio.sleep(0)
    gc.collect()
    assert ref() is None
    assert await eventually(lambda: codes == [1000])
    await asyncio.sleep(0.3)
    assert len(served.connections) == 1


async def test_stats_count_across_a_reconnect(ws_server, caplog):
    state = {"n": 0}

    async def handler(ws):
        state["n"] += 1
        for payload in ("a", "bb", "ccc"):
            await ws.send(payload)
        if state["n"] == 1:
            await ws.recv()
            await ws.close(1000, "")  # a 2-byte Close payload
        else:
            await ws.wait_closed()

    served = await ws_server(handler)
    opened = time.monotonic()
    _, it = await persist_conn(Request(served.url), HOUR, noop, noop)
    stats = it.stats
    assert stats.reconnects == 0 and stats.connected is True
    assert 0 <= stats.seconds_connected < time.monotonic() - opened + 0.01
    got = [(await it.__anext__()).payload for _ in range(3)]
    assert (stats.messages, stats.bytes, stats.reconnects) == (3, 6, 0)
    await it.sender.send(Message.Text("close please"))
    got += [(await it.__anext__()).payload for _ in range(3)]
    assert got == ["a", "bb", "ccc"] * 2
    # Two connections of three messages, and the first one's Close.
    assert (stats.messages, stats.bytes, stats.reconnects) == (7, 14, 1)
    assert it.stats.messages == 7  # every read shows the same live figures
    assert stats.seconds_since_last_message < 1
    assert stats.connected is True and stats.seconds_connected < time.monotonic() - opened - 0.9
    assert repr(stats) == "Stats(messages=7, bytes=14, reconnects=1, connected=True)"
    await it.aclose()
    assert "Connection closed unexpectedly" not in log_lines(caplog)  # a close of our own
    assert await eventually(lambda: stats.connected is False)
    assert stats.seconds_connected is None and stats.messages == 8  # and the answer to our Close


async def test_conn_stats_before_the_first_message(ws_server):
    async def silent(ws):
        await ws.wait_closed()

    served = await ws_server(silent)
    _, it = await conn(Request(served.url), HOUR, noop, noop)
    async with it:
        s = it.stats
        assert (s.messages, s.bytes, s.reconnects, s.seconds_since_last_message) == (0, 0, 0, None)
        assert s.connected is True and isinstance(s.seconds_connected, float)
        with pytest.raises(AttributeError):
            s.messages = 1


async def test_sender_follows_the_reconnect(ws_server):
    state = {"n": 0}
    heard = []

    async def handler(ws):
        state["n"] += 1
        n = state["n"]
        async for m in ws:
            heard.append((n, m))
            if m == "close please":
                await ws.close(1000, "bye")

    served = await ws_server(handler)
    first, it = await persist_conn(Request(served.url), HOUR, noop, noop)
    await it.sender.send(Message.Text("close please"))
    waiting = asyncio.ensure_future(it.__anext__())
    assert await eventually(lambda: it.stats.reconnects == 1, timeout=5)
    await it.sender.send(Message.Text("on the new one"))
    assert await eventually(lambda: (2, "on the new one") in heard)
    assert heard[0] == (1, "close please")
    # The tuple's Sender keeps its first connection, which has ended.
    with pytest.raises(Exception, match="^send failed because receiver is gone$"):
        await first.send(Message.Text("x"))
    waiting.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await waiting
    await it.aclose()
