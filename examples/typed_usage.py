"""Every public name of quillvane, used the way a typed trading bot would use it.

`mypy --strict examples/typed_usage.py` checks it against the package's stubs; it also
runs: `python examples/typed_usage.py http://127.0.0.1:PORT` against a running
`examples/exchange_sim.py` prints one line per step.
"""

from __future__ import annotations

import asyncio
import copy
import datetime as dt
import pickle
import sys

import quillvane
from quillvane import Symbol, Topic
from quillvane.http import Client, Response
from quillvane.websocket import Message, Request, Sender, conn, persist_conn, persist_conn_with

UTC = dt.timezone.utc


def describe_topic(text: str) -> str:
    topic = Topic.from_str(text)
    same = Topic(topic.provider(), topic.endpoint(), topic.query_params())
    assert same == topic and hash(same) == hash(topic)
    assert copy.copy(topic) == copy.deepcopy(topic) == pickle.loads(pickle.dumps(topic))
    interval: dt.timedelta | None = topic.interval()
    at = dt.datetime(2024, 1, 1, 12, 34, 56, tzinfo=UTC)
    closed: dt.datetime | None = topic.last_closed_time_relative(at, False)
    now_closed: dt.datetime | None = topic.last_closed_time(is_collect=False)
    state: bytes = topic.__getstate__()
    args: tuple[str, str, dict[str, str]] = Topic.__getnewargs__()
    blank = Topic(*args)
    blank.__setstate__(state)
    assert blank == topic
    return (
        f"{topic} endpoint={topic.endpoint_with_query_params()} query={topic.query_params_str()!r}"
        f" interval={interval} closed_at_noon={closed} closed_now={now_closed}"
        f" delay_ms={topic.delay_ms()} block={topic.is_block()} repr={topic!r}"
    )


def describe_symbol(text: str) -> str:
    symbol = Symbol(text)
    parts: tuple[str, str] | None = symbol.split()
    assert pickle.loads(pickle.dumps(symbol)) == copy.copy(symbol) == copy.deepcopy(symbol)
    restored = Symbol(*Symbol.__getnewargs__())
    restored.__setstate__(symbol.__getstate__())
    assert restored == symbol and hash(restored) == hash(symbol)
    if parts is None:
        return f"{symbol}: no base/quote"
    base, quote = parts
    return f"{symbol}: base={base} quote={quote}"


def describe_message(message: Message) -> str:
    match message:
        case Message.Text(payload):
            return f"text {payload[:60]}"
        case Message.Binary(payload):
            return f"binary {len(payload)} bytes"
        case Message.Ping(payload) | Message.Pong(payload):
            return f"{type(message).__name__} {payload!r}"
        case Message.Close(code, reason):
            return f"close {code} {reason}"
    return repr(message)


async def fetch(client: Client, url: str) -> str:
    response: Response = await client.request("GET", url, headers={"accept": "application/json"})
    length: int | None = response.content_length
    return (
        f"{response.status} ok={response.ok} {response.version} length={length} url={response.url}"
        f" type={response.headers.get('content-type')} body={len(response.body)} chars"
    )


async def on_connected(sender: Sender) -> None:
    await sender.send(Message.Text('{"op":"subscribe","args":["trade.BTCUSDT"]}'))


async def on_heartbeat(sender: Sender) -> None:
    await sender.send(Message.Text('{"op":"ping"}'))


async def first_messages(ws_url: str, count: int) -> list[str]:
    request = Request(ws_url, headers={"x-client": "typed-usage"})
    every = dt.timedelta(seconds=5)
    seen: list[str] = []

    sender, one = await conn(request, every, on_connected, on_heartbeat)
    await sender.send(Message.Ping(b"typed"))
    async for message in one:
        seen.append("conn: " + describe_message(message))
        if len(seen) >= count:
            break
    await sender.send(Message.Close(1000, "done"))

    _, persistent = await persist_conn(request, every, on_connected, on_heartbeat)
    async for message in persistent:
        seen.append("persist_conn: " + describe_message(message))
        if len(seen) >= 2 * count:
            break

    async def make_request() -> Request:
        return request

    _, renewing = await persist_conn_with(make_request, every, on_connected, on_heartbeat)
    message = await renewing.__anext__()
    seen.append("persist_conn_with: " + describe_message(message))
    return seen


def build_messages() -> list[Message]:
    return [
        Message.Ping(),
        Message.Pong([1, 2, 3]),
        Message.Binary(bytearray(b"\x00a\n")),
        Message.Text("hello"),
        Message.Close(),
        Message.Close(code=1001, reason="going away"),
    ]


async def main(base: str) -> None:
    print("quillvane", quillvane.__version__, quillvane.__all__)
    print(describe_topic("bybit|candle?symbol=BTC/USDT&interval=1m"))
    print(describe_symbol("eth_usdc"))
    for message in build_messages():
        print(describe_message(message))
    print(await fetch(Client(), f"{base}/v1/market/snapshot?symbols=BTCUSDT"))
    ws_url = base.replace("http://", "ws://", 1) + "/v1/public"
    for line in await first_messages(ws_url, 3):
        print(line)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "http://127.0.0.1:8765"))
