"""WebSocket client benchmark: quillvane.websocket beside websockets, aiohttp and picows.

Run from the project root after building the tree with tests on:
    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/bench_ws.py --server build/<dir>/ws_bench_server

A local C++ (Beast) server that pre-builds its frames and writes them in 64 KiB
batches serves both measurements, so that the server is never the bottleneck:

1. receive throughput: the server pushes 1,000,000 text messages of 120 bytes and
   closes; the client consumes them with its iteration API (`async for`; picows,
   which has none, with its frame callback). Messages per second, and the peak RSS
   of the process (each client runs in a fresh interpreter, so the figure is its own).
2. echo round trips: 256-byte binary messages sent and awaited one at a time for
   5 seconds. Round trips per second.

Each figure is the best of a few rounds (clients interleaved round by round), so
that other load on the machine stays out of it. Prints each figure and
quillvane's ratio to every peer.
"""
import argparse
import asyncio
import datetime
import json
import os
import resource
import subprocess
import sys
import time

PEERS = ["websockets", "aiohttp", "picows"]
CLIENTS = ["quillvane"] + PEERS


def rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# ---- one client, one measurement (runs in a child process) -----------------------------------


async def throughput_quillvane(url, n):
    from quillvane.websocket import Message, Request, conn

    async def noop(sender):
        pass

    sender, it = await conn(Request(url), datetime.timedelta(hours=1), noop, noop)
    count = 0
    close = Message.Close
    async for m in it:
        if type(m) is close:
            break
        count += 1
    return count


async def throughput_websockets(url, n):
    import websockets

    count = 0
    async with websockets.connect(url, max_size=None, compression=None) as ws:
        async for m in ws:
            count += 1
    return count


async def throughput_aiohttp(url, n):
    import aiohttp

    count = 0
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(url, max_msg_size=0, compress=0) as ws:
            async for msg in ws:
                if msg.type == aiohttp.WSMsgType.TEXT:
                    count += 1
                else:
                    break
    return count


async def throughput_picows(url, n):
    from picows import WSListener, WSMsgType, ws_connect

    class Listener(WSListener):
        count = 0

        def on_ws_frame(self, transport, frame):
            if frame.msg_type == WSMsgType.TEXT:
                frame.get_payload_as_ascii_text()
                self.count += 1
            elif frame.msg_type == WSMsgType.CLOSE:
                transport.send_close(frame.get_close_code())
                transport.disconnect()

    transport, listener = await ws_connect(Listener, url, max_frame_size=1 << 24)
    await transport.wait_disconnected()
    return listener.count


async def echo_quillvane(url, seconds):
    from quillvane.websocket import Message, Request, conn

    async def noop(sender):
        pass

    sender, it = await conn(Request(url), datetime.timedelta(hours=1), noop, noop)
    payload = b"x" * 256
    n, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        await sender.send(Message.Binary(payload))
        await it.__anext__()
        n += 1
    return n


async def echo_websockets(url, seconds):
    import websockets

    payload = b"x" * 256
    async with websockets.connect(url, max_size=None, compression=None) as ws:
        n, end = 0, time.perf_counter() + seconds
        while time.perf_counter() < end:
            await ws.send(payload)
            await ws.recv()
            n += 1
    return n


async def echo_aiohttp(url, seconds):
    import aiohttp

    payload = b"x" * 256
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(url, compress=0) as ws:
            n, end = 0, time.perf_counter() + seconds
            while time.perf_counter() < end:
                await ws.send_bytes(payload)
                await ws.receive()
                n += 1
    return n


async def echo_picows(url, seconds):
    from picows import WSListener, WSMsgType, ws_connect

    loop = asyncio.get_running_loop()

    class Listener(WSListener):
        waiter = None

        def on_ws_frame(self, transport, frame):
            if frame.msg_type == WSMsgType.BINARY and self.waiter is not None:
                frame.get_payload_as_bytes()
                self.waiter.set_result(None)

    transport, listener = await ws_connect(Listener, url)
    payload = b"x" * 256
    n, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        listener.waiter = loop.create_future()
        transport.send(WSMsgType.BINARY, payload)
        await listener.waiter
        n += 1
    transport.disconnect()
    return n


def child(args):
    fn = globals()[f"{args.child_kind}_{args.child}"]
    base = f"ws://127.0.0.1:{args.port}"
    before = rss_mib()
    if args.child_kind == "throughput":
        start = time.perf_counter()
        count = asyncio.run(fn(f"{base}/push?n={args.messages}&size=120", args.messages))
        elapsed = time.perf_counter() - start
        result = {"count": count, "rate": count / elapsed, "rss": rss_mib(), "rss_before": before}
    else:
        count = asyncio.run(fn(f"{base}/echo", args.seconds))
        result = {"count": count, "rate": count / args.seconds}
    print(json.dumps(result))


# ---- the driver ----------------------------------------------------------------------------------------


def run_child(kind, client, args, port):
    cmd = [sys.executable, __file__, "--child", client, "--child-kind", kind, "--port", str(port),
           "--messages", str(args.messages), "--seconds", str(args.seconds)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"{client} {kind} failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def ratio_line(name, results, unit):
    q = results["quillvane"]["rate"]
    parts = [f"{name}:"]
    for c in CLIENTS:
        parts.append(f"  {c:<10} {results[c]['rate']:>12,.0f} {unit}")
    print("\n".join(parts))
    for p in PEERS:
        print(f"  quillvane / {p:<10} {q / results[p]['rate']:6.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=os.path.join("build", "ws", "ws_bench_server"))
    ap.add_argument("--messages", type=int, default=1_000_000)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--child")
    ap.add_argument("--child-kind")
    ap.add_argument("--port", type=int)
    args = ap.parse_args()
    if args.child:
        return child(args)

    server = subprocess.Popen([args.server, "0"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        throughput, echo = {}, {}
        for _ in range(args.rounds):
            for c in CLIENTS:
                t = run_child("throughput", c, args, port)
                if c not in throughput or t["rate"] > throughput[c]["rate"]:
                    throughput[c] = t
        for _ in range(args.rounds):
            for c in CLIENTS:
                e = run_child("echo", c, args, port)
                if c not in echo or e["rate"] > echo[c]["rate"]:
                    echo[c] = e
    finally:
        server.kill()
        server.wait()

    print(f"receive throughput, {args.messages:,} text messages of 120 bytes (best of {args.rounds})")
    for c in CLIENTS:
        t = throughput[c]
        assert t["count"] == args.messages, (c, t)
        print(f"  {c:<10} peak RSS {t['rss']:7.1f} MiB (at start {t['rss_before']:.1f} MiB)")
    ratio_line("  messages per second", throughput, "msg/s")
    print(f"echo round trips, 256-byte binary, one at a time, {args.seconds:g} s (best of {args.rounds})")
    ratio_line("  round trips per second", echo, "rt/s")


if __name__ == "__main__":
    main()
