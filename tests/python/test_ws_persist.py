"""persist_conn, persist_conn_with and PersistConnIter against real `websockets` servers,
with real faults: Close frames, TCP resets, a server that goes away and comes back."""

import asyncio
import datetime
import inspect
import logging
import textwrap

import pytest

from conftest_ws import eventually, log_lines, noop, ws_server  # noqa: F401  (fixtures)
from quillvane.websocket import Message, Request, Sender, persist_conn, persist_conn_with

HOUR = datetime.timedelta(hours=1)


def test_signatures_and_docstring():
    assert str(inspect.signature(persist_conn)) == "(request, heartbeat_interval, on_connected, on_heartbeat)"
    assert str(inspect.signature(persist_conn_with)) == "(make_request, heartbeat_interval, on_connected, on_heartbeat)"
    assert persist_conn.__doc__ is None
    assert persist_conn_with.__doc__.splitlines() == [
        "Like [`persist_conn`], but takes an async callable returning the `Request` to",
        "dial, invoked once per connect attempt (initial and every reconnect).",
        "",
        "This is what lets a Python stream whose URL carries an expiring credential —",
        "a Binance user-data `listenKey`, say — recover from an outage long enough to",
        "have killed that credential, instead of reconnecting forever to a dead URL.",
    ]


def counting_server(messages, *, close_code=None):
    """Each connection n sends "n.0", "n.1" ... then ends with a Close frame, or with a
    TCP reset when close_code is None."""
    state = {"n": 0}

    async def handler(ws):
        state["n"] += 1
        n = state["n"]
        for i in range(messages):
            await ws.send(f"{n}.{i}")
        if close_code is None:
            ws.transport.abort()
        else:
            await ws.close(close_code, "bye")

    return handler, state


@pytest.mark.parametrize("close_code", [1000, None], ids=["close-frame", "tcp-reset"])
async def test_reconnects_and_goes_on_with_the_new_connection(ws_server, caplog, close_code):
    handler, state = counting_server(2, close_code=close_code)
    served = await ws_server(handler)
    senders = []

    async def on_connected(sender):
        senders.append(sender)

    first, it = await persist_conn(Request(served.url), HOUR, on_connected, noop)
    assert type(first) is Sender and type(it).__name__ == "PersistConnIter" and it.__aiter__() is it
    got = []
    async for m in it:
        assert type(m) is not Message.Close  # a Close never reaches the consumer
        got.append(m.payload)
        if len(got) == 5:
            break
    # Messages in flight at a reset may be lost; those received are whole and in order.
    assert got[:1] == ["1.0"] and any(p.startswith("2.") for p in got)
    assert got == sorted(got, key=lambda p: tuple(map(int, p.split("."))))
    assert len(senders) >= 2 and senders[0] is not senders[1]
    warnings = log_lines(caplog, logging.WARNING)
    assert f"Reconnecting to {served.url}..." in warnings
    assert f"Reconnected to {served.url}..." in warnings
    # The Sender of the tuple stays bound to the first connection, which has ended.
    with pytest.raises(Exception, match="^send failed because receiver is gone$"):
        await first.send(Message.Text("x"))
    # ... while the one handed to on_connected for the new connection works.
    await senders[-1].send(Message.Text("x"))


async def test_make_request_is_called_before_every_attempt(ws_server, caplog):
    handler, state = counting_server(1, close_code=1000)
    served = await ws_server(handler)
    calls = []

    async def make_request():
        calls.append(1)
        if len(calls) == 2:
            raise RuntimeError("once")
        return Request(served.url + f"?attempt={len(calls)}")

    _, it = await persist_conn_with(make_request, HOUR, noop, noop)
    got = [(await it.__anext__()).payload for _ in range(2)]
    assert got == ["1.0", "2.0"]
    assert len(calls) == 3  # first, failed, retried after the backoff
    assert "Failed to build reconnect request: Unknown error: RuntimeError: once" in log_lines(caplog, logging.ERROR)
    assert "Try again in 1 second" in log_lines(caplog, logging.WARNING)
    assert f"Reconnected to {served.url}?attempt=3..." in log_lines(caplog, logging.WARNING)


@pytest.mark.parametrize(
    "make_request,text",
    [
        ("raises", "Unknown error: ValueError: no"),
        ("not_request", "Unknown error: TypeError: "),
        ("bad_url", "Failed to connect: URL error: "),
    ],
)
async def test_first_make_request_failure_is_raised(make_request, text, caplog):
    async def raises():
        raise ValueError("no")

    async def not_request():
        return "ws://127.0.0.1:1/"

    async def bad_url():
        return Request("/path")

    fn = {"raises": raises, "not_request": not_request, "bad_url": bad_url}[make_request]
    with pytest.raises(Exception) as info:
        await persist_conn_with(fn, HOUR, noop, noop)
    assert type(info.value) is Exception and str(info.value).startswith(text)
    assert not any(m.startswith("Reconnecting") for m in log_lines(caplog))


async def test_first_connection_failure_is_raised_at_once(caplog):
    with pytest.raises(Exception, match="^Failed to connect: IO error: "):
        await persist_conn(Request("ws://127.0.0.1:1/"), HOUR, noop, noop)
    assert not any(m.startswith("Reconnecting") for m in log_lines(caplog))


async def test_on_connected_failure_during_reconnect_is_retried(ws_server, caplog):
    handler, state = counting_server(1, close_code=1000)
    served = await ws_server(handler)
    calls = []

    async def on_connected(sender):
        calls.append(1)
        if len(calls) == 2:
            raise ValueError("flaky")

    _, it = await persist_conn(Request(served.url), HOUR, on_connected, noop)
    assert (await it.__anext__()).payload == "1.0"
    assert (await asyncio.wait_for(it.__anext__(), 10)).payload == "3.0"
    assert len(calls) == 3
    assert "Failed to reconnect: Unknown error: ValueError: flaky" in log_lines(caplog, logging.ERROR)
    assert "Try again in 1 second" in log_lines(caplog, logging.WARNING)


async def test_server_down_and_back(ws_server, caplog):
    """A real outage: attempts fail, wait 1 then 2 seconds, and the feed resumes."""
    handler, state = counting_server(1, close_code=None)
    served = await ws_server(handler)
    port = served.port
    _, it = await persist_conn(Request(served.url), HOUR, noop, noop)
    assert (await it.__anext__()).payload == "1.0"
    served.server.close()
    await served.server.wait_closed()
    pending = asyncio.ensure_future(it.__anext__())
    assert await eventually(lambda: "Try again in 2 second" in log_lines(caplog, logging.WARNING), timeout=10)
    await ws_server(handler, port=port)
    m = await asyncio.wait_for(pending, 10)
    assert m.payload.endswith(".0") and m.payload != "1.0"
    warnings = log_lines(caplog, logging.WARNING)
    assert warnings.count("Try again in 1 second") == 1
    assert "Try again in 2 second" in warnings
    assert any(e.startswith("Failed to reconnect: Failed to connect: IO error: ") for e in log_lines(caplog, logging.ERROR))


async def test_heartbeat_goes_on_after_a_reconnect(ws_server):
    handler, state = counting_server(1, close_code=1000)
    served = await ws_server(handler)
    beats = []

    async def on_heartbeat(sender):
        beats.append(sender)

    _, it = await persist_conn(Request(served.url), datetime.timedelta(milliseconds=100), noop, on_heartbeat)
    assert (await it.__anext__()).payload == "1.0"
    assert (await it.__anext__()).payload == "2.0"
    n = len(beats)
    await asyncio.sleep(0.35)
    assert len(beats) >= n + 2
    assert all(type(b) is Sender for b in beats)


async def test_dropping_the_iterator_stops_reconnection(ws_server):
    handler, state = counting_server(1, close_code=1000)
    served = await ws_server(handler)
    _, it = await persist_conn(Request(served.url), HOUR, noop, noop)
    assert (await it.__anext__()).payload == "1.0"
    del it
    await asyncio.sleep(0.5)
    assert state["n"] == 1  # nobody asks, nothing is dialled


async def test_cancelled_anext_keeps_the_stream(ws_server):
    go = asyncio.Event()

    async def handler(ws):
        await go.wait()
        for i in range(3):
            await ws.send(str(i))
        await ws.wait_closed()

    served = await ws_server(handler)
    _, it = await persist_conn(Request(served.url), HOUR, noop, noop)
    waiting = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0.05)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    go.set()
    got = [(await asyncio.wait_for(it.__anext__(), 5)).payload for _ in range(3)]
    assert got == ["0", "1", "2"]


async def test_reconnect_while_a_request_is_parked(ws_server, caplog):
    import contextvars

    who = contextvars.ContextVar("who", default="opener")
    accepted = []

    async def handler(ws):
        accepted.append(ws)
        if len(accepted) == 1:
            await asyncio.sleep(0.2)  # the request below is parked by then
            await ws.close(1000, "bye")
        else:
            await ws.send("after")
            await ws.send("more")
            await ws.wait_closed()

    served = await ws_server(handler)
    seen = []

    async def on_connected(sender):
        seen.append(who.get())

    _, it = await persist_conn(Request(served.url), HOUR, on_connected, noop)

    async def consume():
        who.set("consumer")
        return [await it.__anext__(), await it.next_batch()]

    first, batch = await asyncio.wait_for(consume(), 10)
    assert first.payload == "after"  # the Close is skipped, the request stays pending across the reconnect
    assert [m.payload for m in batch] == ["more"] and len(accepted) == 2
    assert seen == ["opener", "consumer"]  # on_connected runs in the waiting request's context
    assert f"Reconnected to {served.url}..." in log_lines(caplog, logging.WARNING)


def unused_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def test_cancelling_the_waiting_request_stops_the_reconnect(ws_server):
    async def handler(ws):
        await asyncio.sleep(0.1)
        await ws.close(1000, "bye")

    served = await ws_server(handler)
    dead = f"ws://127.0.0.1:{unused_port()}/"
    calls = []

    async def make_request():
        calls.append(len(calls))
        return Request(served.url if len(calls) == 1 else dead)

    _, it = await persist_conn_with(make_request, HOUR, noop, noop)
    waiting = asyncio.ensure_future(it.__anext__())
    assert await eventually(lambda: len(calls) >= 2)  # a first reconnect attempt failed; backing off 1 s
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    made = len(calls)
    await asyncio.sleep(2.5)
    assert len(calls) == made  # nobody waits: nothing is dialled
    again = asyncio.ensure_future(it.__anext__())
    assert await eventually(lambda: len(calls) > made)  # the next request carries on
    again.cancel()


EXIT_SCRIPT = textwrap.dedent(
    """
    import asyncio, datetime, logging, sys, time
    import websockets
    from quillvane.websocket import Message, Request, persist_conn
    logging.basicConfig(level=logging.WARNING)
    MODE = sys.argv[1]

    async def main():
        async def handler(ws):
            if MODE == "streaming":
                while True:
                    await ws.send("x" * 100)
                    await asyncio.sleep(0)
            await ws.close(1000, "bye")

        # A short close timeout: asyncio.run waits for the server's own handlers.
        server = await websockets.serve(handler, "127.0.0.1", 0, close_timeout=0.2)
        url = f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}/"

        async def on_heartbeat(sender):
            await asyncio.sleep(10)  # still running when the process exits

        sender, it = await persist_conn(Request(url), datetime.timedelta(milliseconds=50), lambda s: asyncio.sleep(0), on_heartbeat)
        if MODE == "backoff":
            server.close()
            await server.wait_closed()
        async def consume():
            async for m in it:
                pass

        task = asyncio.ensure_future(consume())
        await asyncio.sleep(1.5)
        print("exiting", flush=True)
        sys.exit(0)

    asyncio.run(main())
    """
)


@pytest.mark.parametrize("mode", ["streaming", "backoff"])
def test_process_exits_cleanly_while_connected(python_subprocess, mode):
    import time

    start = time.monotonic()
    r = python_subprocess(f"import sys; sys.argv = ['x', {mode!r}]\n" + EXIT_SCRIPT, timeout=30)
    elapsed = time.monotonic() - start
    assert r.returncode == 0, r.stderr[-2000:]
    assert "exiting" in r.stdout
    assert "Traceback" not in r.stderr and "terminate" not in r.stderr
    assert elapsed < 10


async def close_at_once(ws):
    await ws.close()


async def test_server_closing_right_after_the_handshake_gets_the_backoff(ws_server, caplog):
    served = await ws_server(close_at_once)
    _, it = await persist_conn(Request(served.url), HOUR, noop, noop)
    pending = asyncio.ensure_future(it.__anext__())  # drives the reconnects; never yields here
    await asyncio.sleep(3.6)
    pending.cancel()
    # Handshakes at 0 s, after the 1 s wait and after the 2 s wait: no storm.
    assert 2 <= len(served.connections) <= 4, len(served.connections)
    warnings = log_lines(caplog, logging.WARNING)
    assert warnings.count("Try again in 1 second") == 1
    assert warnings.count("Try again in 2 second") == 1
    assert warnings.count(f"Reconnecting to {served.url}...") <= 3


async def test_connection_that_lived_longer_reconnects_at_once(ws_server, caplog):
    async def close_after_a_while(ws):
        await asyncio.sleep(1.5)
        await ws.close()

    served = await ws_server(close_after_a_while)
    _, it = await persist_conn(Request(served.url), HOUR, noop, noop)
    pending = asyncio.ensure_future(it.__anext__())
    assert await eventually(lambda: f"Reconnected to {served.url}..." in log_lines(caplog, logging.WARNING), 5)
    pending.cancel()
    assert not any(w.startswith("Try again in ") for w in log_lines(caplog, logging.WARNING))
