"""Soak run: one persistent WebSocket connection through hundreds of forced reconnects.

Run from the project root after building the tree with tests on:
    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/soak_ws.py --server build/<dir>/ws_bench_server

The local Beast server (bench/ws_bench_server.cpp, /soak) sends a few numbered
messages on each connection and then drops it, alternately with a Close frame and
with a TCP reset. The client reads with `async for` over `persist_conn` until it
has seen the requested number of reconnects, checking that every message is whole
and that sequence numbers only grow (messages in flight at a drop may be lost).

Prints messages sent and received, reconnects, and the process's open file
descriptors, thread count and RSS after the first connection and at the end. It
exits non-zero if a message is corrupt or out of order, or if descriptors or
threads grew.
"""
import argparse
import asyncio
import datetime
import gc
import logging
import os
import subprocess
import sys
import time

from quillvane.websocket import Message, Request, conn, persist_conn

MESSAGE_LEN = 100


def process_figures():
    status = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    return {
        "fds": len(os.listdir("/proc/self/fd")),
        "threads": int(status["Threads"]),
        "rss_mib": int(status["VmRSS"].split()[0]) / 1024,
    }


class Counter(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.reconnected = 0
        self.failed = 0

    def emit(self, record):
        text = record.getMessage()
        if text.startswith("Reconnected to "):
            self.reconnected += 1
        elif text.startswith("Failed to reconnect"):
            self.failed += 1


async def server_stats(port):
    async def noop(sender):
        pass

    _, it = await conn(Request(f"ws://127.0.0.1:{port}/stats"), datetime.timedelta(hours=1), noop, noop)
    return int((await it.__anext__()).payload)


async def soak(port, reconnects, every):
    logger = logging.getLogger("quillvane_websocket")
    logger.setLevel(logging.WARNING)
    logger.propagate = False
    counter = Counter()
    logger.addHandler(counter)

    async def noop(sender):
        pass

    url = f"ws://127.0.0.1:{port}/soak?every={every}"
    _, it = await persist_conn(Request(url), datetime.timedelta(seconds=1), noop, noop)
    received, last_seq, bad = 0, 0, []
    start = None
    t0 = time.monotonic()
    async for m in it:
        if type(m) is not Message.Text or len(m.payload) != MESSAGE_LEN:
            bad.append(repr(m)[:80])
            continue
        seq_text, _, pad = m.payload.partition(":")
        seq = int(seq_text)
        if seq <= last_seq or pad != "x" * (MESSAGE_LEN - len(seq_text) - 1):
            bad.append(f"seq {seq} after {last_seq}")
        last_seq = seq
        received += 1
        if start is None:
            gc.collect()
            start = process_figures()
        if counter.reconnected >= reconnects:
            break
    elapsed = time.monotonic() - t0
    gc.collect()
    end = process_figures()
    sent = await server_stats(port)
    return {
        "sent": sent,
        "received": received,
        "last_seq": last_seq,
        "bad": bad,
        "reconnects": counter.reconnected,
        "failed_attempts": counter.failed,
        "seconds": elapsed,
        "start": start,
        "end": end,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=os.path.join("build", "ws", "ws_bench_server"))
    ap.add_argument("--reconnects", type=int, default=600)
    ap.add_argument("--every", type=int, default=5, help="messages per connection")
    args = ap.parse_args()
    server = subprocess.Popen([args.server, "0"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        r = asyncio.run(asyncio.wait_for(soak(port, args.reconnects, args.every), 600))
    finally:
        server.kill()
        server.wait()
    print(f"reconnects {r['reconnects']} (failed attempts {r['failed_attempts']}) in {r['seconds']:.1f} s")
    print(f"messages sent by the server {r['sent']}, received {r['received']} "
          f"(lost at drops {r['sent'] - r['received']}), corrupt or out of order {len(r['bad'])}")
    for key in ("fds", "threads", "rss_mib"):
        print(f"{key:<8} start {r['start'][key]:>8.1f}   end {r['end'][key]:>8.1f}")
    ok = not r["bad"] and r["end"]["fds"] <= r["start"]["fds"] and r["end"]["threads"] <= r["start"]["threads"]
    if r["bad"]:
        print("bad messages:", r["bad"][:5])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
