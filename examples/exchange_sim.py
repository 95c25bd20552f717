"""A small local exchange to run trading-bot code against, with no outside network.

    python examples/exchange_sim.py --port 8765

REST (aiohttp):
  GET  /v1/market/snapshot?symbols=BTCUSDT,ETHUSDT
       last price, best bid/ask and the recent one-minute candles per symbol, as JSON;
       zstd-coded when the request accepts zstd (quillvane's HTTP client always does).
  POST /v1/user/listen-key
       a fresh stream credential {"listenKey": ...}. A key dies with the first
       connection that used it, the way exchange user-data keys expire during an outage.
  POST /v1/order   {"symbol", "side", "qty", "price", "clientOrderId"}
       places an order once per clientOrderId: a repeat with the same id returns the
       existing order (HTTP 200, "duplicate": true) instead of placing a second one.
  GET  /v1/orders  every order placed so far.

WebSocket feed at /v1/public (optionally /v1/public?listenKey=KEY):
  -> {"op": "subscribe", "args": ["trade.BTCUSDT", "candle.1m.BTCUSDT"]}
  <- {"op": "subscribe", "success": true, "args": [...]}
  -> {"op": "ping"}                      <- {"op": "pong", "ts": ms}
  <- {"topic": "trade.BTCUSDT", "ts": ms, "data": {"price": "..", "qty": "..", "side": "buy"}}
  <- {"topic": "candle.1m.BTCUSDT", "ts": ms,
      "data": {"start": ms, "open": "..", "high": "..", "low": "..", "close": "..",
               "volume": "..", "closed": false}}
  The server also sends protocol-level pings, and, to exercise reconnection, drops the
  first connection abruptly (no Close frame) after --drop-after seconds and then refuses
  the next --refuse-reconnects handshakes with 503.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import random
import secrets
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import zstandard
from aiohttp import WSMsgType, web

INTERVALS = {"1m": 60, "5m": 300, "15m": 900, "1h": 3600}
START_PRICES = {"BTCUSDT": 43000.0, "ETHUSDT": 2300.0, "SOLUSDT": 95.0, "XRPUSDT": 0.62}


def now_ms() -> int:
    return time.time_ns() // 1_000_000


def price_str(value: float) -> str:
    return f"{value:.4f}" if value < 10 else f"{value:.2f}"


@dataclass
class Candle:
    start: int
    open: float
    high: float
    low: float
    close: float
    volume: float = 0.0

    def as_json(self, closed: bool) -> dict[str, object]:
        return {
            "start": self.start,
            "open": price_str(self.open),
            "high": price_str(self.high),
            "low": price_str(self.low),
            "close": price_str(self.close),
            "volume": f"{self.volume:.4f}",
            "closed": closed,
        }


@dataclass
class Market:
    """One shared random-walk market; every connection sees the same trades."""

    symbols: list[str]
    rng: random.Random
    prices: dict[str, float] = field(default_factory=dict)
    candles: dict[tuple[str, str], Candle] = field(default_factory=dict)
    history: dict[str, list[Candle]] = field(default_factory=dict)
    subscribers: set[asyncio.Queue[dict[str, object]]] = field(default_factory=set)

    def __post_init__(self) -> None:
        minute = now_ms() // 60_000 * 60_000
        for s in self.symbols:
            # Thirty closed one-minute bars of made-up history, walking back from the
            # start price, so that the snapshot has candles from the first second.
            price = START_PRICES[s]
            bars = []
            for i in range(1, 31):
                close, price = price, price * (1 + self.rng.gauss(0, 0.002))
                high = max(price, close) * (1 + abs(self.rng.gauss(0, 0.0005)))
                low = min(price, close) * (1 - abs(self.rng.gauss(0, 0.0005)))
                bars.append(Candle(minute - i * 60_000, price, high, low, close, self.rng.uniform(5, 50)))
            self.history[s] = bars[::-1]
            self.prices[s] = START_PRICES[s]

    def publish(self, event: dict[str, object]) -> None:
        for queue in self.subscribers:
            if queue.full():
                continue  # a slow client misses ticks rather than stalling the market
            queue.put_nowait(event)

    def trade(self, symbol: str) -> None:
        price = self.prices[symbol] * (1 + self.rng.gauss(0, 0.0004))
        qty = round(self.rng.expovariate(1 / 0.05), 4) or 0.0001
        self.prices[symbol] = price
        ts = now_ms()
        for name, seconds in INTERVALS.items():
            start = ts - ts % (seconds * 1000)
            bar = self.candles.get((symbol, name))
            if bar is None or bar.start != start:
                if bar is not None and name == "1m":
                    self.history[symbol] = (self.history[symbol] + [bar])[-30:]
                bar = self.candles[(symbol, name)] = Candle(start, price, price, price, price)
            bar.high, bar.low, bar.close = max(bar.high, price), min(bar.low, price), price
            bar.volume += qty
        side = "buy" if self.rng.random() < 0.5 else "sell"
        self.publish({"topic": f"trade.{symbol}", "ts": ts,
                      "data": {"price": price_str(price), "qty": f"{qty:.4f}", "side": side}})

    def candle_updates(self) -> None:
        ts = now_ms()
        for (symbol, name), bar in self.candles.items():
            closed = ts >= bar.start + INTERVALS[name] * 1000
            self.publish({"topic": f"candle.{name}.{symbol}", "ts": ts, "data": bar.as_json(closed)})

    async def run(self, trades_per_second: float) -> None:
        last_candles = time.monotonic()
        while True:
            await asyncio.sleep(1 / trades_per_second)
            self.trade(self.rng.choice(self.symbols))
            if time.monotonic() - last_candles >= 1.0:
                last_candles = time.monotonic()
                self.candle_updates()

    def topics(self) -> set[str]:
        return {f"trade.{s}" for s in self.symbols} | {
            f"candle.{i}.{s}" for s in self.symbols for i in INTERVALS
        }


@dataclass
class Exchange:
    market: Market
    drop_after: float
    refuse_reconnects: int
    ping_every: float
    connections: int = 0
    dropped: bool = False
    live_keys: set[str] = field(default_factory=set)
    orders: dict[str, dict[str, object]] = field(default_factory=dict)
    fail_orders: int = 0

    # REST ------------------------------------------------------------------------

    async def snapshot(self, request: web.Request) -> web.Response:
        wanted = [s for s in request.query.get("symbols", ",".join(self.market.symbols)).split(",") if s]
        unknown = [s for s in wanted if s not in self.market.prices]
        if unknown:
            return web.json_response({"error": f"unknown symbols {unknown}"}, status=400)
        body = {
            "ts": now_ms(),
            "symbols": {
                s: {
                    "last": price_str(self.market.prices[s]),
                    "bid": price_str(self.market.prices[s] * 0.9999),
                    "ask": price_str(self.market.prices[s] * 1.0001),
                    "candles_1m": [c.as_json(True) for c in self.market.history[s]],
                }
                for s in wanted
            },
        }
        raw = json.dumps(body).encode()
        if "zstd" in request.headers.get("accept-encoding", ""):
            coded = zstandard.ZstdCompressor().compress(raw)
            log(f"snapshot of {len(wanted)} symbols: {len(raw)} bytes of JSON sent zstd-coded as {len(coded)}")
            return web.Response(body=coded,
                                headers={"content-type": "application/json",
                                         "content-encoding": "zstd"})
        return web.Response(body=raw, content_type="application/json")

    async def listen_key(self, request: web.Request) -> web.Response:
        key = secrets.token_hex(12)
        self.live_keys.add(key)
        return web.json_response({"listenKey": key})

    async def place_order(self, request: web.Request) -> web.Response:
        try:
            order = await request.json()
            client_id = str(order["clientOrderId"])
            fields = {k: str(order[k]) for k in ("symbol", "side", "qty", "price")}
        except (ValueError, KeyError, TypeError):
            return web.json_response({"error": "symbol, side, qty, price and clientOrderId are required"},
                                     status=400)
        existing = self.orders.get(client_id)
        if existing is None:
            existing = {"orderId": len(self.orders) + 1, "clientOrderId": client_id, **fields,
                        "status": "new", "ts": now_ms()}
            self.orders[client_id] = existing
            duplicate = False
        else:
            log(f"order {client_id} repeated: the booked order stands, nothing new is placed")
            duplicate = True
        if self.fail_orders > 0:
            # The order is in the book but the answer is lost, as when a gateway times out.
            self.fail_orders -= 1
            log(f"order {client_id} booked, but its answer is lost: 503")
            return web.json_response({"error": "gateway timeout"}, status=503)
        return web.json_response({**existing, "duplicate": duplicate})

    async def list_orders(self, request: web.Request) -> web.Response:
        return web.json_response(list(self.orders.values()))

    # WebSocket -------------------------------------------------------------------

    async def feed(self, request: web.Request) -> web.StreamResponse:
        key = request.query.get("listenKey")
        if key is not None and key not in self.live_keys:
            return web.json_response({"error": "listenKey expired"}, status=401)
        if self.dropped and self.refuse_reconnects > 0:
            self.refuse_reconnects -= 1
            return web.json_response({"error": "service restarting"}, status=503)

        ws = web.WebSocketResponse(autoping=True)
        await ws.prepare(request)
        self.connections += 1
        number = self.connections
        log(f"connection {number} open from {request.remote}" + (f" (listenKey {key[:6]}...)" if key else ""))
        queue: asyncio.Queue[dict[str, object]] = asyncio.Queue(maxsize=1000)
        self.market.subscribers.add(queue)
        subscribed: set[str] = set()
        tasks = [asyncio.create_task(self.pump(ws, queue, subscribed)),
                 asyncio.create_task(self.pinger(ws))]
        if not self.dropped and self.drop_after > 0:
            tasks.append(asyncio.create_task(self.drop_later(request, number)))
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    continue
                await self.on_client_text(ws, msg.data, subscribed)
        finally:
            for task in tasks:
                task.cancel()
            self.market.subscribers.discard(queue)
            if key is not None:
                self.live_keys.discard(key)
            log(f"connection {number} closed")
        return ws

    async def on_client_text(self, ws: web.WebSocketResponse, text: str, subscribed: set[str]) -> None:
        try:
            request = json.loads(text)
            op = request.get("op")
        except (ValueError, AttributeError):
            await ws.send_json({"error": "expected a JSON object"})
            return
        if op == "ping":
            await ws.send_json({"op": "pong", "ts": now_ms()})
        elif op in ("subscribe", "unsubscribe"):
            args = [a for a in request.get("args", []) if isinstance(a, str)]
            known = [a for a in args if a in self.market.topics()]
            if op == "subscribe":
                subscribed.update(known)
            else:
                subscribed.difference_update(known)
            await ws.send_json({"op": op, "success": len(known) == len(args), "args": known})
        else:
            await ws.send_json({"error": f"unknown op {op!r}"})

    async def pump(self, ws: web.WebSocketResponse, queue: asyncio.Queue[dict[str, object]],
                   subscribed: set[str]) -> None:
        while not ws.closed:
            event = await queue.get()
            if event["topic"] in subscribed:
                await ws.send_str(json.dumps(event))

    async def pinger(self, ws: web.WebSocketResponse) -> None:
        n = 0
        while not ws.closed:
            await asyncio.sleep(self.ping_every)
            n += 1
            await ws.ping(b"sim-%d" % n)

    async def drop_later(self, request: web.Request, number: int) -> None:
        await asyncio.sleep(self.drop_after)
        if self.dropped:
            return
        self.dropped = True
        log(f"dropping connection {number} without a Close frame"
            + (f"; refusing the next {self.refuse_reconnects} handshake(s)" if self.refuse_reconnects else ""))
        if request.transport is not None:
            request.transport.abort()


def log(text: str) -> None:
    print(f"[exchange] {text}", flush=True)


async def serve(args: argparse.Namespace) -> None:
    market = Market(args.symbols.split(","), random.Random(args.seed))
    exchange = Exchange(market, args.drop_after, args.refuse_reconnects, args.ping_every,
                        fail_orders=args.fail_orders)
    app = web.Application()
    app.router.add_get("/v1/market/snapshot", exchange.snapshot)
    app.router.add_post("/v1/user/listen-key", exchange.listen_key)
    app.router.add_post("/v1/order", exchange.place_order)
    app.router.add_get("/v1/orders", exchange.list_orders)
    app.router.add_get("/v1/public", exchange.feed)
    runner = web.AppRunner(app, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]  # type: ignore[union-attr]
    base = f"http://{args.host}:{port}"
    log(f"listening on {base} (feed ws://{args.host}:{port}/v1/public)")
    if args.ready_file:
        Path(args.ready_file).write_text(base + "\n")

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    ticker = asyncio.create_task(market.run(args.trades_per_second))
    try:
        await stop.wait()
    finally:
        ticker.cancel()
        await runner.cleanup()
        log("stopped")


def spawn(*options: str) -> tuple[subprocess.Popen[bytes], str]:
    """Starts this simulator in a child process on a free port; returns it and its base URL."""
    ready = Path(tempfile.mkdtemp()) / "exchange.url"
    proc = subprocess.Popen([sys.executable, __file__, "--port", "0", "--ready-file", str(ready), *options])
    for _ in range(200):
        if ready.exists() and ready.read_text().strip():
            return proc, ready.read_text().strip()
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("the exchange simulator did not start")


def main(argv: list[str] | None = None) -> None:
    p = argparse.ArgumentParser(description="Local exchange simulator: REST snapshot and WebSocket feed.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8765, help="0 picks a free port")
    p.add_argument("--symbols", default="BTCUSDT,ETHUSDT,SOLUSDT")
    p.add_argument("--trades-per-second", type=float, default=60.0)
    p.add_argument("--ping-every", type=float, default=2.0, help="seconds between protocol pings")
    p.add_argument("--drop-after", type=float, default=7.0,
                   help="drop the first connection after this many seconds (0: never)")
    p.add_argument("--refuse-reconnects", type=int, default=1,
                   help="handshakes refused with 503 right after the drop")
    p.add_argument("--fail-orders", type=int, default=0,
                   help="lose the answers to this many order requests (503 after booking)")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--ready-file", help="write the base URL here once listening")
    args = p.parse_args(argv)
    unknown = [s for s in args.symbols.split(",") if s not in START_PRICES]
    if unknown:
        p.error(f"unknown symbols {unknown}; known: {', '.join(START_PRICES)}")
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
