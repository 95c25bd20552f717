"""Placing an order safely with an HTTP client that retries POST.

quillvane's HTTP client retries every method, POST included, on 5xx, 408 and 429 answers
and on connection failures. An order whose answer was lost is therefore sent again, so
each order carries a client order id (the exchange's idempotency key), fixed before the
first attempt: the exchange books it once and answers a repeat with the same order.

    python examples/place_order.py            # starts a simulator that loses two answers

The simulator books the order and loses the answer twice (503); the client retries with
the same body, and the third answer is the booked order, marked as a repeat. The order
list shows one order.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import time
import uuid
from typing import Any

from quillvane.http import Client


async def place_order(client: Client, base: str, symbol: str, side: str, qty: str, price: str) -> Any:
    order = {"symbol": symbol, "side": side, "qty": qty, "price": price,
             "clientOrderId": f"bot-{uuid.uuid4().hex}"}  # one id per order, fixed before sending
    r = await client.request("POST", f"{base}/v1/order",
                             headers={"content-type": "application/json"}, body=json.dumps(order))
    if not r.ok:
        raise RuntimeError(f"order {order['clientOrderId']} failed: HTTP {r.status} {r.body}")
    return json.loads(r.body)


async def run(base: str) -> int:
    client = Client()
    started = time.monotonic()
    placed = await place_order(client, base, "BTCUSDT", "buy", "0.010", "43000.00")
    print(f"placed in {time.monotonic() - started:.1f} s: {placed}")
    orders = json.loads((await client.request("GET", f"{base}/v1/orders")).body)
    print(f"the exchange holds {len(orders)} order(s): {[o['clientOrderId'] for o in orders]}")
    return len(orders)


def main() -> int:
    p = argparse.ArgumentParser(description="Place one order with a client order id.")
    p.add_argument("--exchange", help="base URL of a running exchange_sim.py (default: start one)")
    args = p.parse_args()
    sim = None
    base = args.exchange
    if base is None:
        import exchange_sim  # the local simulator beside this file

        sim, base = exchange_sim.spawn("--fail-orders", "2")
    try:
        count = asyncio.run(run(base.rstrip("/")))
    finally:
        if sim is not None:
            sim.terminate()
            sim.wait(timeout=10)
    return 0 if count == 1 or args.exchange else 1


if __name__ == "__main__":
    raise SystemExit(main())
