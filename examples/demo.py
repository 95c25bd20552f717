"""A small trading bot on quillvane, streaming a local exchange.

    python examples/exchange_sim.py &            # or let this program start one itself
    python examples/demo.py --exchange http://127.0.0.1:8765

What it does, the way a bot would:
  1. names its feeds as topic strings and shows what quillvane knows about each one
     (bar interval, data delay, opening time of the last closed bar);
  2. fetches a REST snapshot (zstd-coded JSON) with quillvane.http.Client;
  3. streams trades and candles with persist_conn_with: every connect attempt first
     fetches a fresh listen key (the credential dies with the connection), subscribes
     in on_connected and sends an application ping in on_heartbeat. The exchange drops
     the connection partway through; the stream reconnects by itself and goes on;
  4. prints a live summary every two seconds from the stream's live stats, raises an
     alarm when the feed goes quiet, and after a reconnect checks the new connection
     through the iterator's current Sender;
  5. prints a final summary and closes the stream and the client (`async with`).
"""

from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import json
import logging
import sys
import time
from collections import Counter
from typing import TYPE_CHECKING

import quillvane
from quillvane import Symbol, Topic
from quillvane.http import Client
from quillvane.websocket import Message, Request, Sender, persist_conn_with

if TYPE_CHECKING:  # returned by persist_conn_with, not importable at run time
    from quillvane.websocket import PersistConnIter

FEEDS = [
    "binance|candle?symbol=BTC/USDT&interval=1m",
    "binance|candle?symbol=ETH_USDT&interval=5m",
    "binance|candle?symbol=SOL-USDT&interval=15m",
    "binance|trade?symbol=BTCUSDT",
    "binance|trade?symbol=ETHUSDT",
    "binance|trade?symbol=SOLUSDT",
]


def channel(topic: Topic) -> str:
    """The exchange's subscription name for a topic."""
    params = topic.query_params()
    if topic.endpoint() == "candle":
        return f"candle.{params['interval']}.{params['symbol']}"
    return f"{topic.endpoint()}.{params['symbol']}"


def show_feeds(topics: list[Topic]) -> None:
    print(f"{'topic':46} {'base/quote':11} {'interval':>9} {'delay':>7}  last closed bar (UTC)")
    for t in topics:
        pair = Symbol(t.query_params()["symbol"]).split()
        interval = t.interval()
        closed = t.last_closed_time(False)
        print(
            f"{str(t):46} {'/'.join(pair) if pair else '?':11} "
            f"{str(interval) if interval else '-':>9} {t.delay_ms() / 1000:>6.0f}s  "
            f"{closed.strftime('%Y-%m-%d %H:%M:%S') if closed else '- (no bars)'}"
        )


async def show_snapshot(http: Client, base: str, symbols: list[str]) -> None:
    response = await http.request("GET", f"{base}/v1/market/snapshot?symbols={','.join(symbols)}")
    if not response.ok:
        raise SystemExit(f"snapshot failed: HTTP {response.status}: {response.body}")
    snapshot = json.loads(response.body)
    # The body arrives zstd-coded; the client has decoded it into text already.
    print(f"GET {response.url} -> {response.status} {response.version}, {len(response.body)} chars of JSON")
    for symbol, s in snapshot["symbols"].items():
        candles = s["candles_1m"]
        change = (float(s["last"]) / float(candles[0]["open"]) - 1) * 100 if candles else 0.0
        print(f"  {symbol:8} last {s['last']:>10}  bid {s['bid']:>10}  ask {s['ask']:>10}  "
              f"{change:+.2f}% over {len(candles)} one-minute bars")


class Bot:
    def __init__(self, base: str, topics: list[Topic], http: Client) -> None:
        self.base = base
        self.ws_base = base.replace("http://", "ws://", 1).replace("https://", "wss://", 1)
        self.channels = [channel(t) for t in topics]
        self.http = http
        self.started = time.monotonic()
        self.counts: Counter[str] = Counter()
        self.connections = 0
        self.listen_keys = 0
        self.heartbeats = 0
        self.last_price: dict[str, str] = {}
        self.last_candle: dict[str, dict[str, object]] = {}

    # Called by quillvane before every connect attempt, the first one and every
    # reconnect: the listen key of a dropped connection is dead, so fetch a new one.
    async def make_request(self) -> Request:
        response = await self.http.request("POST", f"{self.base}/v1/user/listen-key")
        if not response.ok:
            raise RuntimeError(f"listen key refused: HTTP {response.status}")
        self.listen_keys += 1
        key = json.loads(response.body)["listenKey"]
        return Request(f"{self.ws_base}/v1/public?listenKey={key}", headers={"x-bot": "quillvane-demo"})

    async def on_connected(self, sender: Sender) -> None:
        self.connections += 1
        await sender.send(Message.Text(json.dumps({"op": "subscribe", "args": self.channels})))
        if self.connections > 1:
            print(f"[bot] reconnected (connection {self.connections}); subscribed again to "
                  f"{len(self.channels)} channels", flush=True)

    async def on_heartbeat(self, sender: Sender) -> None:
        self.heartbeats += 1
        await sender.send(Message.Text('{"op": "ping"}'))

    def on_message(self, message: Message) -> None:
        match message:
            case Message.Text(payload):
                event = json.loads(payload)
                topic = event.get("topic", "")
                if topic.startswith("trade."):
                    self.counts["trade"] += 1
                    self.last_price[topic.removeprefix("trade.")] = event["data"]["price"]
                elif topic.startswith("candle."):
                    self.counts["candle"] += 1
                    self.last_candle[topic] = event["data"]
                else:
                    self.counts[event.get("op", "other")] += 1
            case Message.Ping(_):
                self.counts["server ping"] += 1  # quillvane has already answered it
            case _:
                self.counts[type(message).__name__] += 1

    async def consume(self, stream: PersistConnIter) -> None:
        async for message in stream:
            self.on_message(message)

    def prices(self) -> str:
        return "  ".join(f"{s} {p}" for s, p in sorted(self.last_price.items()))

    async def report(self, stream: PersistConnIter, every: float, dead_after: float) -> None:
        last_total, last_time = 0, time.monotonic()
        reconnects_seen = 0
        while True:
            await asyncio.sleep(every)
            stats = stream.stats
            total, now = stats.messages, time.monotonic()
            rate = (total - last_total) / (now - last_time)
            last_total, last_time = total, now
            print(f"[{now - self.started:5.1f}s] {rate:6.1f} msg/s | reconnects {stats.reconnects} "
                  f"| {self.prices()}", flush=True)
            # A quiet feed and a dead one look alike from the messages alone.
            quiet = stats.seconds_since_last_message
            if not stats.connected or quiet is None or quiet > dead_after:
                print(f"[bot] ALARM: feed silent for {quiet or 0:.1f} s (connected: {stats.connected})", flush=True)
            if stats.reconnects > reconnects_seen:
                reconnects_seen = stats.reconnects
                # The Sender returned by persist_conn_with belongs to the first
                # connection; stream.sender is always the live one's.
                await stream.sender.send(Message.Text('{"op": "ping"}'))
                print("[bot] pinged the new connection through stream.sender", flush=True)

    def final_summary(self, stream: PersistConnIter) -> None:
        elapsed = time.monotonic() - self.started
        total = sum(self.counts.values())
        print("\nFinal summary")
        print(f"  ran {elapsed:.1f} s, {total} messages ({total / elapsed:.1f}/s): "
              + ", ".join(f"{n} {k}" for k, n in self.counts.most_common()))
        print(f"  connections {self.connections} (reconnects {max(self.connections - 1, 0)}), "
              f"listen keys fetched {self.listen_keys}, heartbeats sent {self.heartbeats}")
        s = stream.stats
        print(f"  stats: {s.messages} messages received, {s.bytes} bytes, reconnects {s.reconnects}, "
              f"last message {s.seconds_since_last_message or 0:.2f} s ago, "
              f"connected for {s.seconds_connected or 0:.1f} s")
        print(f"  last prices: {self.prices()}")
        for name, c in sorted(self.last_candle.items()):
            state = "closed" if c["closed"] else "open"
            bar = dt.datetime.fromtimestamp(int(str(c["start"])) / 1000, dt.timezone.utc).strftime("%H:%M")
            print(f"  {name:20} {bar} o {c['open']} h {c['high']} l {c['low']} c {c['close']} ({state})")


async def run(base: str, duration: float, report_every: float, heartbeat: dt.timedelta) -> int:
    print(f"quillvane {quillvane.__version__}: streaming the exchange at {base} for {duration:.0f} s\n")
    topics = [Topic.from_str(text) for text in FEEDS]
    show_feeds(topics)
    print()

    async with Client() as http:
        symbols = sorted({t.query_params()["symbol"] for t in topics})
        await show_snapshot(http, base, symbols)
        print()

        bot = Bot(base, topics, http)
        _sender, stream = await persist_conn_with(bot.make_request, heartbeat, bot.on_connected, bot.on_heartbeat)
        # Leaving the block closes the stream: a Close frame, the exchange's answer,
        # then no more reconnects.
        async with stream:
            tasks = [asyncio.create_task(bot.consume(stream)),
                     asyncio.create_task(bot.report(stream, report_every, dead_after=5 * report_every))]
            done, _ = await asyncio.wait(tasks, timeout=duration, return_when=asyncio.FIRST_EXCEPTION)
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            for task in done:
                task.result()  # a failure of the consumer or the reporter ends the demo with its error
            bot.final_summary(stream)
    return bot.connections - 1


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--exchange", help="base URL of a running exchange_sim.py (default: start one)")
    p.add_argument("--duration", type=float, default=20.0, help="seconds to stream")
    p.add_argument("--report-every", type=float, default=2.0, help="seconds between live summaries")
    p.add_argument("--heartbeat", type=float, default=3.0, help="seconds between application pings")
    p.add_argument("--expect-reconnect", action="store_true", help="fail unless the stream reconnected")
    p.add_argument("-v", "--verbose", action="store_true", help="also log every frame (DEBUG)")
    args = p.parse_args()

    # quillvane's WebSocket client logs under "quillvane_websocket": connects and
    # reconnects at INFO and WARNING, every received frame at DEBUG. Levels are read
    # when a logger is first used, so configure logging before streaming.
    logging.basicConfig(format="%(asctime)s %(levelname)-7s %(name)s: %(message)s", datefmt="%H:%M:%S")
    logging.getLogger("quillvane_websocket").setLevel(logging.DEBUG if args.verbose else logging.INFO)

    sim = None
    base = args.exchange
    if base is None:
        import exchange_sim  # the local simulator beside this file

        sim, base = exchange_sim.spawn()
    try:
        reconnects = asyncio.run(
            run(base.rstrip("/"), args.duration, args.report_every, dt.timedelta(seconds=args.heartbeat))
        )
    finally:
        if sim is not None:
            sim.terminate()
            sim.wait(timeout=10)
    if args.expect_reconnect and reconnects < 1:
        print("expected the stream to survive a dropped connection, but it never reconnected", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
