"""quillvane.websocket.conn, Sender and ConnIter against real `websockets` servers."""

import asyncio
import base64
import contextlib
import datetime
import hashlib
import http
import inspect
import logging

import pytest
import websockets

import quillvane
from conftest_ws import (  # noqa: F401  (fixtures)
    echo,
    eventually,
    log_lines,
    noop,
    server_tls,
    silent,
    test_ca,
    trusted_ca,
    ws_server,
)
from quillvane.websocket import Message, Request, Sender, conn

HOUR = datetime.timedelta(hours=1)


def test_signatures_and_registration():
    assert str(inspect.signature(conn)) == "(request, heartbeat_interval, on_connected, on_heartbeat)"
    assert Sender.send.__text_signature__ == "($self, message)"
    assert not hasattr(quillvane.websocket, "ConnIter")
    with pytest.raises(TypeError):
        Sender()


async def test_echo_text_and_binary_with_on_connected_message_first(ws_server, caplog):
    served = await ws_server(echo)
    seen = []

    async def on_connected(sender):
        seen.append(type(sender))
        await sender.send(Message.Text("first"))

    sender, it = await conn(Request(served.url), HOUR, on_connected, noop)
    assert seen == [Sender] and type(sender) is Sender
    assert type(it).__name__ == "ConnIter" and it.__aiter__() is it
    assert await sender.send(Message.Text("héllo")) is None
    await sender.send(Message.Binary(b"\x00\xff"))
    got = [await it.__anext__() for _ in range(3)]
    assert [type(m) for m in got] == [Message.Text, Message.Text, Message.Binary]
    assert [m.payload for m in got] == ["first", "héllo", b"\x00\xff"]
    assert ("quillvane_websocket", logging.INFO, f"Connecting to {served.url}...") in caplog.record_tuples
    debug = log_lines(caplog, logging.DEBUG)
    assert "Received TEXT frame" in debug and "Received BINARY frame" in debug
    assert "Sent websocket message successfully" in debug


async def test_ping_is_answered_with_its_payload_and_delivered(ws_server, caplog):
    pong = asyncio.get_running_loop().create_future()

    async def handler(ws):
        waiter = await ws.ping(b"abc")
        await waiter  # websockets resolves it only for a pong carrying b"abc"
        pong.set_result(True)
        await ws.wait_closed()

    served = await ws_server(handler)
    _, it = await conn(Request(served.url), HOUR, noop, noop)
    m = await it.__anext__()
    assert type(m) is Message.Ping and m.payload == b"abc"
    assert await asyncio.wait_for(pong, 5)
    debug = log_lines(caplog, logging.DEBUG)
    assert "Received PING frame: abc" in debug
    assert "Responded with an empty PONG frame" in debug


async def test_server_close_then_connection_closed_again_and_again(ws_server, caplog):
    async def handler(ws):
        await ws.send("x")
        await ws.close(1000, "bye")

    served = await ws_server(handler)
    sender, it = await conn(Request(served.url), HOUR, noop, noop)
    got = []
    with pytest.raises(Exception) as info:
        async for m in it:
            got.append(m)
    assert type(info.value) is Exception and str(info.value) == "Connection closed"
    assert [type(m) for m in got] == [Message.Text, Message.Close]
    assert (got[1].code, got[1].reason) == (1000, "bye")
    for _ in range(2):
        with pytest.raises(Exception, match="^Connection closed$"):
            await it.__anext__()
    assert "Connection closed (received CLOSE frame): bye (1000)" in log_lines(caplog, logging.WARNING)
    assert await eventually(lambda: "Websocket sender task has been exited" in log_lines(caplog, logging.DEBUG))
    with pytest.raises(Exception) as info:
        await sender.send(Message.Text("late"))
    assert type(info.value) is Exception and str(info.value) == "send failed because receiver is gone"


async def test_close_frame_with_empty_reason(ws_server):
    async def handler(ws):
        await ws.close(1001, "")

    served = await ws_server(handler)
    _, it = await conn(Request(served.url), HOUR, noop, noop)
    m = await it.__anext__()
    assert type(m) is Message.Close and m.code == 1001 and m.reason == ""


async def test_abrupt_tcp_drop_ends_the_stream(ws_server, caplog):
    async def handler(ws):
        await ws.send("only")
        ws.transport.abort()

    served = await ws_server(handler)
    _, it = await conn(Request(served.url), HOUR, noop, noop)
    assert (await it.__anext__()).payload == "only"
    with pytest.raises(Exception, match="^Connection closed$"):
        await it.__anext__()
    warnings = log_lines(caplog, logging.WARNING)
    assert any(w.startswith("Connection closed: ") for w in warnings), warnings


async def test_refused_handshake(ws_server):
    def refuse(connection, request):
        return connection.respond(http.HTTPStatus.FORBIDDEN, "no\n")

    served = await ws_server(echo, process_request=refuse)
    with pytest.raises(Exception) as info:
        await conn(Request(served.url), HOUR, noop, noop)
    assert type(info.value) is Exception
    assert str(info.value) == "Failed to connect: HTTP error: 403 Forbidden"


@pytest.mark.parametrize(
    "url,text",
    [
        ("/just/a/path", "Failed to connect: URL error: No host name in the URL"),
        ("http://127.0.0.1:1/", "Failed to connect: URL error: URL scheme not supported"),
        ("ws://127.0.0.1:1/", "Failed to connect: IO error: "),
    ],
)
async def test_undialable_requests(url, text):
    with pytest.raises(Exception) as info:
        await conn(Request(url), HOUR, noop, noop)
    assert type(info.value) is Exception and str(info.value).startswith(text)


async def test_bad_extra_header_fails_when_connecting(ws_server):
    served = await ws_server(echo)
    with pytest.raises(Exception, match="^Failed to connect: HTTP format error: "):
        await conn(Request(served.url, {"bad name": "v"}), HOUR, noop, noop)


async def test_extra_headers_reach_the_server(ws_server):
    seen = {}

    async def handler(ws):
        seen["key"] = ws.request.headers.get("X-Api-Key")

    served = await ws_server(handler)
    await conn(Request(served.url, {"X-Api-Key": "k1"}), HOUR, noop, noop)
    assert await eventually(lambda: seen.get("key") == "k1")


def not_awaitable(sender):
    return 5


@pytest.mark.parametrize(
    "on_connected,text",
    [
        ("raises", "Unknown error: ValueError: boom"),
        ("sync", "Unknown error: "),
        ("not_callable", "Unknown error: TypeError: "),
    ],
)
async def test_on_connected_failure_fails_conn_and_nothing_runs(ws_server, on_connected, text):
    frames = []

    async def handler(ws):
        async for m in ws:
            frames.append(m)

    async def raises(sender):
        await sender.send(Message.Text("never written"))
        raise ValueError("boom")

    beats = []

    async def on_heartbeat(sender):
        beats.append(1)

    cb = {"raises": raises, "sync": not_awaitable, "not_callable": 42}[on_connected]
    served = await ws_server(handler)
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda loop, ctx: None)  # the sync callback's scheduling error
    with pytest.raises(Exception) as info:
        await conn(Request(served.url), datetime.timedelta(milliseconds=50), cb, on_heartbeat)
    assert type(info.value) is Exception and str(info.value).startswith(text)
    if on_connected == "raises":
        assert str(info.value) == text
    await asyncio.sleep(0.3)
    assert beats == [] and frames == []


async def test_heartbeat_schedule_and_failures(ws_server, caplog):
    served = await ws_server(silent)
    loop = asyncio.get_running_loop()
    calls = []

    async def on_heartbeat(sender):
        calls.append(loop.time())
        assert type(sender) is Sender
        if len(calls) == 2:
            raise ValueError("hb")

    start = loop.time()
    _, it = await conn(Request(served.url), datetime.timedelta(milliseconds=200), noop, on_heartbeat)
    await asyncio.sleep(1.1)
    # The exact schedule (no drift, catch-up ticks) is checked in the core with
    # injected time; here the real thing on a loaded machine.
    assert 3 <= len(calls) <= 7
    assert calls[0] - start >= 0.18  # one interval after the start, not at once
    gaps = [b - a for a, b in zip(calls, calls[1:])]
    assert all(0.05 < g < 0.5 for g in gaps), gaps
    assert "failed to execute on_heartbeat: Unknown error: ValueError: hb" in log_lines(caplog, logging.ERROR)
    assert "succesfully completed heartbeat" in log_lines(caplog, logging.DEBUG)
    del it


async def test_non_callable_heartbeat_fails_every_time_and_connection_stays(ws_server, caplog):
    served = await ws_server(echo)
    sender, it = await conn(Request(served.url), datetime.timedelta(milliseconds=100), noop, 42)
    await asyncio.sleep(0.35)
    errors = [e for e in log_lines(caplog, logging.ERROR) if e.startswith("failed to execute on_heartbeat: ")]
    assert len(errors) >= 2
    assert all(e.startswith("failed to execute on_heartbeat: Unknown error: TypeError: ") for e in errors)
    await sender.send(Message.Text("still up"))
    assert (await it.__anext__()).payload == "still up"


async def test_heartbeat_can_send(ws_server):
    received = asyncio.Queue()

    async def handler(ws):
        async for m in ws:
            await received.put(m)

    async def on_heartbeat(sender):
        await sender.send(Message.Text("hb"))

    served = await ws_server(handler)
    _, it = await conn(Request(served.url), datetime.timedelta(milliseconds=100), noop, on_heartbeat)
    assert await asyncio.wait_for(received.get(), 5) == "hb"
    del it


async def test_send_close_and_ping_go_through_the_queue(ws_server):
    closed = asyncio.get_running_loop().create_future()

    async def handler(ws):
        await ws.wait_closed()
        closed.set_result((ws.close_code, ws.close_reason))

    served = await ws_server(handler)
    sender, it = await conn(Request(served.url), HOUR, noop, noop)
    assert await sender.send(Message.Ping(b"p")) is None
    assert await sender.send(Message.Close(4001, "done")) is None
    assert await asyncio.wait_for(closed, 5) == (4001, "done")
    del it


async def test_send_argument_checked_before_any_awaitable(ws_server):
    served = await ws_server(echo)
    sender, it = await conn(Request(served.url), HOUR, noop, noop)
    with pytest.raises(TypeError, match="^argument 'message': "):
        sender.send("text")
    with pytest.raises(TypeError):
        sender.send()
    del it


async def test_concurrent_anext_each_gets_a_different_message_and_cancel_keeps_it(ws_server):
    go = asyncio.Event()

    async def handler(ws):
        await go.wait()
        for i in range(4):
            await ws.send(str(i))
        await ws.wait_closed()

    served = await ws_server(handler)
    _, it = await conn(Request(served.url), HOUR, noop, noop)
    cancelled = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0.05)
    cancelled.cancel()
    with pytest.raises(asyncio.CancelledError):
        await cancelled
    pending = [asyncio.ensure_future(it.__anext__()) for _ in range(4)]
    await asyncio.sleep(0.05)
    go.set()
    got = await asyncio.wait_for(asyncio.gather(*pending), 5)
    assert sorted(m.payload for m in got) == ["0", "1", "2", "3"]


async def on_demand(ws):
    """Sends the next n numbered messages each time the client sends it n."""
    sent = 0
    async for m in ws:
        for _ in range(int(m)):
            await ws.send(str(sent))
            sent += 1


async def open_on_demand(ws_server, opener="conn"):
    served = await ws_server(on_demand)
    open_fn = {"conn": conn, "persist_conn": quillvane.websocket.persist_conn}[opener]
    sender, it = await open_fn(Request(served.url), HOUR, noop, noop)
    return sender, it


@pytest.mark.parametrize("opener", ["conn", "persist_conn"])
@pytest.mark.parametrize("seed", [1, 2, 3])
async def test_cancelled_requests_lose_no_message(ws_server, seed, opener):
    # Each round asks the server for a few messages and cancels a request at a
    # point chosen by the seed: while it is surely parked (nothing was asked for
    # yet), or a chosen number of loop turns after the messages were asked for,
    # racing their arrival. Whichever way each race goes, every message arrives
    # once, in order.
    import random

    rnd = random.Random(seed)
    sender, it = await open_on_demand(ws_server, opener)
    asked = 0
    got = []
    surely_parked = 0
    for _ in range(150):
        request = asyncio.ensure_future(it.__anext__())
        mode = rnd.choice(["parked", "racing", "plain"])
        n = rnd.randrange(1, 4)
        if mode == "parked":
            await asyncio.sleep(0)
            assert request.cancel()  # nothing was asked for: it cannot have completed
            surely_parked += 1
            with pytest.raises(asyncio.CancelledError):
                await request
            await sender.send(Message.Text(str(n)))
            asked += n
        elif mode == "racing":
            await sender.send(Message.Text(str(n)))
            asked += n
            for _ in range(rnd.randrange(6)):
                await asyncio.sleep(0)
            if request.cancel():
                with pytest.raises(asyncio.CancelledError):
                    await request
            else:
                got.append(int((await request).payload))
        else:
            await sender.send(Message.Text(str(n)))
            asked += n
            got.append(int((await asyncio.wait_for(request, 5)).payload))
        while len(got) < asked:
            got.append(int((await asyncio.wait_for(it.__anext__(), 5)).payload))
    assert surely_parked > 0
    assert got == list(range(asked))


async def test_parked_anext_cancelled_while_a_message_arrives_gives_it_to_the_next(ws_server):
    sender, it = await open_on_demand(ws_server)
    parked = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0.05)
    await sender.send(Message.Text("1"))
    await asyncio.sleep(0.1)  # the message is in the inbox and its drain queued or done
    if parked.cancel():
        with pytest.raises(asyncio.CancelledError):
            await parked
        assert (await asyncio.wait_for(it.__anext__(), 5)).payload == "0"
    else:
        assert parked.result().payload == "0"
    # Either way, the stream carries on with the next message.
    await sender.send(Message.Text("1"))
    assert (await asyncio.wait_for(it.__anext__(), 5)).payload == "1"


async def test_concurrent_anext_and_next_batch_are_served_in_call_order(ws_server):
    sender, it = await open_on_demand(ws_server)
    first = asyncio.ensure_future(it.__anext__())
    batch = asyncio.ensure_future(it.next_batch(3))
    cancelled = asyncio.ensure_future(it.__anext__())
    last = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0.05)
    cancelled.cancel()
    await sender.send(Message.Text("6"))
    one = await asyncio.wait_for(first, 5)
    several = await asyncio.wait_for(batch, 5)
    after = await asyncio.wait_for(last, 5)
    assert cancelled.cancelled()
    assert type(several) is list and 1 <= len(several) <= 3
    order = [one.payload] + [m.payload for m in several] + [after.payload]
    rest = []
    while len(order) + len(rest) < 6:
        rest += [m.payload for m in await asyncio.wait_for(it.next_batch(), 5)]
    assert order + rest == [str(i) for i in range(6)]


async def test_next_batch_on_a_burst_then_at_the_end(ws_server):
    async def handler(ws):
        for i in range(100):
            await ws.send(str(i))
        await ws.close(1000, "done")

    served = await ws_server(handler)
    _, it = await conn(Request(served.url), HOUR, noop, noop)
    await asyncio.sleep(0.5)  # the whole burst is buffered by now
    got = []
    sizes = []
    while True:
        batch = await asyncio.wait_for(it.next_batch(max_messages=30), 5)
        assert 1 <= len(batch) <= 30
        sizes.append(len(batch))
        got += batch
        if type(got[-1]) is Message.Close:
            break
    assert [m.payload for m in got[:-1]] == [str(i) for i in range(100)]
    assert sizes[0] == 30  # a buffered burst comes in full batches
    assert (got[-1].code, got[-1].reason) == (1000, "done")
    for _ in range(2):
        with pytest.raises(Exception, match="^Connection closed$"):
            await it.next_batch()


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        ((0,), {}, ValueError, "max_messages must be at least 1"),
        ((-5,), {}, ValueError, "max_messages must be at least 1"),
        ((-(10**30),), {}, ValueError, "max_messages must be at least 1"),
        (("3",), {}, TypeError, "argument 'max_messages'"),
        ((), {"limit": 3}, TypeError, "limit"),
    ],
)
async def test_next_batch_argument_errors_at_call(ws_server, args, kwargs, exc, text):
    served = await ws_server(silent)
    _, it = await conn(Request(served.url), HOUR, noop, noop)
    assert type(it).next_batch.__text_signature__ == "($self, /, max_messages=1024)"
    with pytest.raises(exc, match=text):
        it.next_batch(*args, **kwargs)


async def test_next_batch_with_a_huge_limit_takes_what_is_there(ws_server):
    sender, it = await open_on_demand(ws_server)
    await sender.send(Message.Text("3"))
    got = []
    while len(got) < 3:
        got += await asyncio.wait_for(it.next_batch(10**30), 5)
    assert [m.payload for m in got] == ["0", "1", "2"]


async def test_a_buffered_message_comes_as_a_complete_awaitable(ws_server):
    # A request that finds its message buffered gets an already-complete
    # awaitable, not a loop future: it must still behave as one wherever asyncio
    # takes an awaitable, and one that is held keeps its own value.
    async def handler(ws):
        for i in range(9):
            await ws.send(str(i))
        await ws.wait_closed()

    served = await ws_server(handler)
    _, it = await conn(Request(served.url), HOUR, noop, noop)
    # The ninth counted means the eighth is in the inbox: the reader is serial.
    assert await eventually(lambda: it.stats.messages >= 9)
    a = it.__anext__()
    b = it.__anext__()
    assert type(a).__name__ == "ReadyAwaitable" and a is not b
    assert (await b).payload == "1"
    assert (await a).payload == "0"
    assert (await a).payload == "0"  # awaited again: the same value, as a done future
    assert (await asyncio.ensure_future(it.__anext__())).payload == "2"
    assert (await asyncio.wait_for(it.__anext__(), 5)).payload == "3"
    assert [m.payload for m in await asyncio.gather(it.__anext__(), it.__anext__())] == ["4", "5"]
    # Driven by hand, as a `yield from` would: done on the first step.
    with pytest.raises(StopIteration) as done:
        it.__anext__().__await__().send(None)
    assert done.value.value.payload == "6"
    thrown = it.__anext__()
    with pytest.raises(KeyError, match="into a ready one"):
        thrown.throw(KeyError("into a ready one"))
    thrown.close()
    assert (await thrown).payload == "7"  # a throw does not undo the request
    assert (await it.__anext__()).payload == "8"


PARKED_EXIT_SCRIPT = """
import asyncio, datetime, sys, threading
import websockets
from quillvane.websocket import Request, conn

async def main():
    async def handler(ws):
        await asyncio.sleep(0.3)
        for i in range(50):
            await ws.send(str(i))
        await asyncio.sleep(10)

    server = await websockets.serve(handler, "127.0.0.1", 0)
    url = f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}/"
    async def noop(s): pass
    _, it = await conn(Request(url), datetime.timedelta(hours=1), noop, noop)
    globals()["parked"] = it.__anext__()  # never awaited, never cancelled
    print("parked", flush=True)

loop = asyncio.new_event_loop()
loop.run_until_complete(main())
# The loop stops with the request parked; messages arrive after it stopped.
threading.Event().wait(0.8)
print("exiting", flush=True)
sys.exit(0)
"""


def test_process_exits_with_a_parked_request(python_subprocess):
    r = python_subprocess(PARKED_EXIT_SCRIPT, timeout=30)
    assert r.returncode == 0, r.stderr[-2000:]
    assert "parked" in r.stdout and "exiting" in r.stdout
    assert "Traceback" not in r.stderr and "terminate" not in r.stderr


async def test_sends_after_the_connection_is_dropped(ws_server):
    served = await ws_server(silent)
    sender, it = await conn(Request(served.url), HOUR, noop, noop)
    del it  # the read stream goes, and with it the sender task
    with pytest.raises(Exception, match="^send failed because receiver is gone$"):
        for _ in range(50):
            await sender.send(Message.Text("x"))
            await asyncio.sleep(0.01)


async def test_unawaited_conn_still_connects(ws_server):
    served = await ws_server(echo)
    called = asyncio.Event()

    async def on_connected(sender):
        called.set()

    conn(Request(served.url), HOUR, on_connected, noop)
    await asyncio.wait_for(called.wait(), 5)


async def test_slow_consumer_keeps_everything_in_order(ws_server):
    async def handler(ws):
        for i in range(3000):
            await ws.send(f"{i}:" + "p" * 500)
        await ws.wait_closed()

    served = await ws_server(handler)
    _, it = await conn(Request(served.url), HOUR, noop, noop)
    await asyncio.sleep(0.3)
    for i in range(3000):
        m = await it.__anext__()
        assert m.payload.split(":")[0] == str(i)


@pytest.mark.parametrize(
    "args,exc,text",
    [
        (("ws://h/", HOUR), TypeError, "argument 'request': "),
        ((None, 5), TypeError, "argument 'heartbeat_interval': "),
        ((None, datetime.timedelta(seconds=-1)), ValueError, ""),
        ((None, datetime.timedelta(0)), ValueError, ""),
    ],
)
async def test_argument_errors_at_call(args, exc, text):
    request = args[0] if args[0] is not None else Request("ws://127.0.0.1:1/")
    with pytest.raises(exc) as info:
        conn(request, args[1], noop, noop)
    assert str(info.value).startswith(text)


def test_conn_outside_a_loop_raises_runtime_error():
    with pytest.raises(RuntimeError):
        conn(Request("ws://127.0.0.1:1/"), HOUR, noop, noop)


async def test_tls_echo_with_trusted_test_ca(ws_server, server_tls, trusted_ca):
    served = await ws_server(echo, ssl_context=server_tls)
    assert served.url.startswith("wss://")
    sender, it = await conn(Request(served.url), HOUR, noop, noop)
    await sender.send(Message.Text("secure"))
    assert (await it.__anext__()).payload == "secure"


async def test_tls_with_untrusted_certificate_fails(ws_server, server_tls, tmp_path, monkeypatch):
    import trustme

    other = tmp_path / "other.pem"
    trustme.CA().cert_pem.write_to_path(str(other))
    monkeypatch.setenv("SSL_CERT_FILE", str(other))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    served = await ws_server(echo, ssl_context=server_tls)
    with pytest.raises(Exception) as info:
        await conn(Request(served.url), HOUR, noop, noop)
    assert str(info.value).startswith("Failed to connect: TLS error: ")
    # The text stays short; the failed check behind it is the exception's note.
    assert any("certificate verification" in n for n in getattr(info.value, "__notes__", [])), info.value


async def test_refused_connection_names_its_cause_in_a_note():
    import socket

    with socket.socket() as s:  # a port that nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(Exception) as info:
        await conn(Request(f"ws://127.0.0.1:{port}/"), HOUR, noop, noop)
    assert str(info.value).startswith("Failed to connect: IO error: ")
    notes = getattr(info.value, "__notes__", [])
    assert any(f"127.0.0.1:{port}" in n and "refused" in n for n in notes), notes


async def test_no_root_certificates(ws_server, server_tls, tmp_path, monkeypatch):
    empty = tmp_path / "empty.pem"
    empty.write_text("")
    monkeypatch.setenv("SSL_CERT_FILE", str(empty))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    served = await ws_server(echo, ssl_context=server_tls)
    with pytest.raises(Exception) as info:
        await conn(Request(served.url), HOUR, noop, noop)
    assert str(info.value).startswith("Failed to connect: IO error: no native root CA certificates found (errors: ")


async def test_completed_requests_held_at_once_each_keep_their_message(ws_server):
    sender, it = await open_on_demand(ws_server)
    await sender.send(Message.Text("3"))
    await asyncio.wait_for(it.next_batch(1), 5)  # "0"; the rest follows close behind
    await asyncio.sleep(0.2)
    a, b = it.__anext__(), it.__anext__()  # both complete at once, neither awaited yet
    assert a is not b
    assert [(await a).payload, (await b).payload] == ["1", "2"]
    assert (await a).payload == "1"  # awaiting again gives the same message, as a done future would
    done = await asyncio.gather(sender.send(Message.Text("1")), it.__anext__())
    assert done[0] is None and done[1].payload == "3"


def test_batch_feed_example_gets_every_trade_in_order(python_subprocess):
    import pathlib

    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "batch_feed.py"
    code = f"import sys; sys.argv = ['batch_feed.py', '--messages', '3000']; exec(open({str(example)!r}).read())"
    r = python_subprocess(code, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    assert "3,000 trades in" in r.stdout and "feed closed: end of feed" in r.stdout
    assert "Traceback" not in r.stderr


# ---- hostile peers -------------------------------------------------------------------------------


def close_frame(code=None, reason=""):
    """A Close frame as a server sends it (unmasked); without a code it is empty."""
    payload = b"" if code is None else code.to_bytes(2, "big") + reason.encode()
    return bytes([0x88, len(payload)]) + payload


async def read_client_frame(reader):
    """One masked client frame: (opcode, payload)."""
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = int.from_bytes(await reader.readexactly(2), "big")
    elif n == 127:
        n = int.from_bytes(await reader.readexactly(8), "big")
    mask = await reader.readexactly(4)
    data = await reader.readexactly(n)
    return b0 & 0x0F, bytes(c ^ mask[i % 4] for i, c in enumerate(data))


async def stay_silent(reader, writer):
    """Reads what comes, answers nothing and never closes TCP."""
    while await reader.read(4096):
        pass
    await asyncio.sleep(3600)


@pytest.fixture
async def raw_ws_server():
    """A hand-made server: it completes the opening handshake, then runs
    `after(reader, writer)`, free to break the protocol, and closes TCP when that
    returns. Returns the URL and the header lines of every handshake request."""
    servers, tasks = [], []

    async def start(after):
        heads = []

        async def handle(reader, writer):
            tasks.append(asyncio.current_task())
            try:
                head = await reader.readuntil(b"\r\n\r\n")
                fields = [
                    tuple(part.strip() for part in line.split(":", 1))
                    for line in head.decode("latin-1").split("\r\n")[1:]
                    if line
                ]
                heads.append(fields)
                key = next(v for n, v in fields if n.lower() == "sec-websocket-key")
                accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
                writer.write(
                    b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    + f"Sec-WebSocket-Accept: {accept}\r\n\r\n".encode()
                )
                await writer.drain()
                await after(reader, writer)
            except (ConnectionError, asyncio.IncompleteReadError, asyncio.CancelledError):
                pass  # a cancelled handler ends quietly at teardown
            finally:
                writer.close()

        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        servers.append(server)
        return f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}/", heads

    yield start
    for task in tasks:
        task.cancel()
    for server in servers:
        server.close()
        with contextlib.suppress(Exception):
            await asyncio.wait_for(server.wait_closed(), 5)


WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
CLOSE_TIMEOUT_BOUND = 8.0  # the client gives a closing handshake 5 s; the rest is slack


async def ends_in(it):
    """Seconds until the iterator reports the end."""
    loop = asyncio.get_running_loop()
    t0 = loop.time()
    with pytest.raises(Exception, match="^Connection closed$"):
        await asyncio.wait_for(it.__anext__(), 30)
    return loop.time() - t0


async def test_silent_peer_after_a_protocol_error_ends_the_stream_within_the_close_timeout(
    raw_ws_server, caplog, capfd
):
    async def bad_frame_then_silent(reader, writer):
        writer.write(b"\x83\x00")  # opcode 3 is reserved
        await stay_silent(reader, writer)

    url, _ = await raw_ws_server(bad_frame_then_silent)
    _, it = await conn(Request(url), HOUR, noop, noop)
    assert await ends_in(it) < CLOSE_TIMEOUT_BOUND
    assert "stream timer ran out" not in capfd.readouterr().out
    warnings = log_lines(caplog, logging.WARNING)
    assert any(w.startswith("Connection closed: WebSocket protocol error: ") for w in warnings), warnings


async def test_server_close_without_tcp_close_ends_the_stream_within_the_close_timeout(raw_ws_server):
    async def close_then_silent(reader, writer):
        writer.write(close_frame(1001, "away"))
        await stay_silent(reader, writer)

    url, _ = await raw_ws_server(close_then_silent)
    _, it = await conn(Request(url), HOUR, noop, noop)
    m = await asyncio.wait_for(it.__anext__(), 5)
    assert type(m) is Message.Close and (m.code, m.reason) == (1001, "away")
    assert await ends_in(it) < CLOSE_TIMEOUT_BOUND


@pytest.mark.parametrize(
    "answer,expected",
    [(close_frame(4001, "later"), (4001, "later")), (close_frame(), (None, None))],
    ids=["code-and-reason", "empty"],
)
@pytest.mark.parametrize("then_close_tcp", [True, False], ids=["tcp-closed", "silent"])
async def test_close_sent_through_the_sender_is_answered_on_the_iterator(
    raw_ws_server, caplog, answer, expected, then_close_tcp
):
    received = []

    async def answer_close(reader, writer):
        received.append(await read_client_frame(reader))
        writer.write(answer)
        await writer.drain()
        if not then_close_tcp:
            await stay_silent(reader, writer)

    url, _ = await raw_ws_server(answer_close)
    sender, it = await conn(Request(url), HOUR, noop, noop)
    assert await sender.send(Message.Close(1000, "bye")) is None
    m = await asyncio.wait_for(it.__anext__(), 5)
    assert type(m) is Message.Close and (m.code, m.reason) == expected
    assert await ends_in(it) < CLOSE_TIMEOUT_BOUND
    assert received == [(8, (1000).to_bytes(2, "big") + b"bye")]
    assert not any("Operation canceled" in line for line in log_lines(caplog)), log_lines(caplog)


async def test_callers_headers_replace_the_handshakes_own(raw_ws_server):
    url, heads = await raw_ws_server(stay_silent)
    _, it = await conn(Request(url, {"host": "feed.example", "User-Agent": "bot/1", "X-Api-Key": "k"}), HOUR, noop, noop)

    def values(name):
        return [v for n, v in heads[0] if n.lower() == name]

    assert values("host") == ["feed.example"]
    assert values("user-agent") == ["bot/1"]
    assert values("x-api-key") == ["k"]
    assert len(values("sec-websocket-key")) == 1 and values("upgrade") == ["websocket"]
    del it


@pytest.mark.parametrize("name", ["Sec-WebSocket-Key", "sec-websocket-version", "Upgrade", "CONNECTION"])
async def test_headers_of_the_upgrade_itself_are_refused(ws_server, name):
    served = await ws_server(echo)
    with pytest.raises(Exception) as info:
        await conn(Request(served.url, {name: "x"}), HOUR, noop, noop)
    assert type(info.value) is Exception
    assert str(info.value) == (
        f"Failed to connect: HTTP format error: header {name} is set by the WebSocket handshake and cannot be given"
    )
    assert served.connections == []
