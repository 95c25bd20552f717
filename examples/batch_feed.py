"""Consuming a fast feed in batches with `next_batch`.

    python examples/batch_feed.py                  # a local feed of 200,000 trades
    python examples/batch_feed.py --messages 5000

A bot that keeps a book or a tape up to date cares about the newest state, not
about each message on its own. `next_batch()` hands over everything that is
already buffered in one list (up to `max_messages`), or else waits for the next
message: under a burst the loop wakes once per batch instead of once per
message, and when the feed is quiet a message still arrives alone, at once.

The program starts a local exchange feed (a `websockets` server that pushes
trades as fast as the socket takes them, then closes), consumes it with
`conn(...)` and `next_batch()`, keeps a running VWAP and prints how the
messages were grouped.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import json
import logging
import time
from collections import Counter

import websockets

from quillvane.websocket import Message, Request, Sender, conn


async def feed(ws, count: int) -> None:
    """The exchange side: `count` trades, then a Close."""
    for i in range(count):
        price = 43_000 + (i % 200) * 0.5
        await ws.send(json.dumps({"topic": "publicTrade.BTCUSDT", "seq": i, "p": price, "v": 0.01}))
    await ws.close(1000, "end of feed")


async def main(count: int) -> int:
    server = await websockets.serve(lambda ws: feed(ws, count), "127.0.0.1", 0, compression=None)
    url = f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}/"

    async def on_connected(sender: Sender) -> None:
        await sender.send(Message.Text('{"op": "subscribe", "args": ["publicTrade.BTCUSDT"]}'))

    async def on_heartbeat(sender: Sender) -> None:
        pass

    _, messages = await conn(Request(url), dt.timedelta(seconds=20), on_connected, on_heartbeat)
    sizes: Counter[int] = Counter()
    seen = 0
    notional = volume = 0.0
    last_seq = -1
    start = time.perf_counter()
    done = False
    while not done:
        batch = await messages.next_batch(max_messages=512)
        sizes[len(batch)] += 1
        for message in batch:
            match message:
                case Message.Text(payload):
                    trade = json.loads(payload)
                    assert trade["seq"] == last_seq + 1, "in order, nothing lost"
                    last_seq = trade["seq"]
                    notional += trade["p"] * trade["v"]
                    volume += trade["v"]
                    seen += 1
                case Message.Close(_, reason):
                    print(f"feed closed: {reason}")
                    done = True
    elapsed = time.perf_counter() - start
    server.close()
    await server.wait_closed()

    batches = sum(sizes.values())
    print(f"{seen:,} trades in {batches:,} batches ({seen / elapsed:,.0f} trades/s), VWAP {notional / volume:,.2f}")
    common = ", ".join(f"{size} x{n}" for size, n in sizes.most_common(5))
    print(f"most common batch sizes: {common}")
    return 0 if seen == count else 1


if __name__ == "__main__":
    # The feed's Close is expected here: keep its WARNING line out of the output.
    logging.getLogger("quillvane_websocket").setLevel(logging.ERROR)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--messages", type=int, default=200_000)
    raise SystemExit(asyncio.run(main(ap.parse_args().messages)))
