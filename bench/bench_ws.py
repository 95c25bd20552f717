"""WebSocket client benchmark: quillvane.websocket beside websockets, aiohttp and picows.

Run from the project root after building the tree with tests on:
    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/bench_ws.py --server build/<dir>/ws_bench_server

A local C++ (Beast) server that pre-builds its frames and writes them in 64 KiB
batches serves both measurements, so that the server is never the bottleneck:

1. receive throughput: the server pushes 1,000,000 text messages of 120 bytes and
   closes; the client consumes them with its iteration API (`async for`; picows,
   which has none, with its frame callback). Every client hands the app each
   payload as a `str` (picows decodes it in its callback). Messages per second, and
   the peak RSS of the process (each client runs in a fresh interpreter, so the
   figure is its own). quillvane's `next_batch` is a row of its own.
2. delivery latency: the server sends 1,000 and then 10,000 messages per second on
   a fixed schedule, each stamped with its send time (the steady clock); the
   client subtracts the stamp from time.monotonic_ns() when its code holds the
   message. p50, p90, p99 and p99.9 in microseconds, the first 200 messages left out.
3. echo round trips: 256-byte binary messages sent and awaited one at a time for
   5 seconds. Round trips per second.
4. the live figures' cost (`stats`): bench_ws_stats, built beside the server,
   drains the same push feed natively with the per-message counters and without,
   rounds interleaved, and prints the ratio and the counters' own nanoseconds.

Throughput and echo figures are the best of a few rounds (clients interleaved
round by round), so that other load on the machine stays out of it; latency
percentiles are the median of the rounds' percentiles. Prints each figure and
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
THROUGHPUT_CLIENTS = ["quillvane", "quillvane_batch"] + PEERS
RATES = [1_000, 10_000]
LATENCY_SECONDS = 3.0
WARMUP = 200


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


async def throughput_quillvane_batch(url, n):
    from quillvane.websocket import Message, Request, conn

    async def noop(sender):
        pass

    sender, it = await conn(Request(url), datetime.timedelta(hours=1), noop, noop)
    count = 0
    close = Message.Close
    while True:
        batch = await it.next_batch()
        if type(batch[-1]) is close:
            return count + len(batch) - 1
        count += len(batch)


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
                frame.get_payload_as_utf8_text()
                self.count += 1
            elif frame.msg_type == WSMsgType.CLOSE:
                transport.send_close(frame.get_close_code())
                transport.disconnect()

    transport, listener = await ws_connect(Listener, url, max_frame_size=1 << 24)
    await transport.wait_disconnected()
    return listener.count


# ---- delivery latency: each returns the latencies in ns, in arrival order ------------------------


def stamp_of(text):
    return int(text[: text.index(",")])


async def latency_quillvane(url):
    from quillvane.websocket import Message, Request, conn

    async def noop(sender):
        pass

    sender, it = await conn(Request(url), datetime.timedelta(hours=1), noop, noop)
    out = []
    text = Message.Text
    now = time.monotonic_ns
    async for m in it:
        if type(m) is not text:
            break
        out.append(now() - stamp_of(m.payload))
    return out


async def latency_websockets(url):
    import websockets

    out = []
    now = time.monotonic_ns
    async with websockets.connect(url, max_size=None, compression=None) as ws:
        async for m in ws:
            out.append(now() - stamp_of(m))
    return out


async def latency_aiohttp(url):
    import aiohttp

    out = []
    now = time.monotonic_ns
    async with aiohttp.ClientSession() as session:
        async with session.ws_connect(url, compress=0) as ws:
            async for msg in ws:
                if msg.type != aiohttp.WSMsgType.TEXT:
                    break
                out.append(now() - stamp_of(msg.data))
    return out


async def latency_picows(url):
    from picows import WSListener, WSMsgType, ws_connect

    now = time.monotonic_ns

    class Listener(WSListener):
        out = []

        def on_ws_frame(self, transport, frame):
            if frame.msg_type == WSMsgType.TEXT:
                self.out.append(now() - stamp_of(frame.get_payload_as_utf8_text()))
            elif frame.msg_type == WSMsgType.CLOSE:
                transport.send_close(frame.get_close_code())
                transport.disconnect()

    transport, listener = await ws_connect(Listener, url)
    await transport.wait_disconnected()
    return listener.out


def percentiles(samples_ns):
    xs = sorted(samples_ns)
    pick = lambda q: xs[min(len(xs) - 1, int(q * len(xs)))] / 1000  # noqa: E731
    return {"p50": pick(0.5), "p90": pick(0.9), "p99": pick(0.99), "p99.9": pick(0.999), "n": len(xs)}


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
    elif args.child_kind == "latency":
        n = int(args.rate * LATENCY_SECONDS)
        samples = asyncio.run(fn(f"{base}/rate?r={args.rate}&n={n}"))
        if len(samples) != n:
            raise SystemExit(f"{args.child} got {len(samples)} of {n} messages")
        result = percentiles(samples[WARMUP:])
    else:
        count = asyncio.run(fn(f"{base}/echo", args.seconds))
        result = {"count": count, "rate": count / args.seconds}
    print(json.dumps(result))


# ---- the driver ----------------------------------------------------------------------------------------


def run_child(kind, client, args, port, rate=0):
    cmd = [sys.executable, __file__, "--child", client, "--child-kind", kind, "--port", str(port),
           "--messages", str(args.messages), "--seconds", str(args.seconds), "--rate", str(rate)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit(f"{client} {kind} failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def ratio_line(name, results, unit, mine=("quillvane",)):
    parts = [f"{name}:"]
    for c in results:
        parts.append(f"  {c:<16} {results[c]['rate']:>12,.0f} {unit}")
    print("\n".join(parts))
    for m in mine:
        q = results[m]["rate"]
        print("  " + "  ".join(f"{m} / {p} {q / results[p]['rate']:5.2f}x" for p in PEERS))


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def latency_table(rate, rounds):
    keys = ["p50", "p90", "p99", "p99.9"]
    print(f"delivery latency at {rate:,} msg/s, {LATENCY_SECONDS:g} s, microseconds "
          f"(median of {len(rounds['quillvane'])} rounds)")
    print("  " + f"{'':<16}" + "".join(f"{k:>10}" for k in keys))
    med = {c: {k: median([r[k] for r in rounds[c]]) for k in keys} for c in CLIENTS}
    for c in CLIENTS:
        print("  " + f"{c:<16}" + "".join(f"{med[c][k]:>10.0f}" for k in keys))
    for p in PEERS:
        print("  " + f"{'quillvane / ' + p:<16}" + "".join(f"{med['quillvane'][k] / med[p][k]:>9.2f}x" for k in keys))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=os.path.join("build", "ws", "ws_bench_server"))
    ap.add_argument("--messages", type=int, default=1_000_000)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--child")
    ap.add_argument("--child-kind")
    ap.add_argument("--port", type=int)
    ap.add_argument("--rate", type=int, default=0)
    ap.add_argument("--skip", default="", help="comma-separated workloads to skip: throughput,latency,echo,stats")
    args = ap.parse_args()
    if args.child:
        return child(args)

    server = subprocess.Popen([args.server, "0"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        skip = set(filter(None, args.skip.split(",")))
        throughput, echo = {}, {}
        latency = {rate: {c: [] for c in CLIENTS} for rate in RATES}
        for _ in range(args.rounds):
            if "throughput" not in skip:
                for c in THROUGHPUT_CLIENTS:
                    t = run_child("throughput", c, args, port)
                    if c not in throughput or t["rate"] > throughput[c]["rate"]:
                        throughput[c] = t
            if "latency" not in skip:
                for rate in RATES:
                    for c in CLIENTS:
                        latency[rate][c].append(run_child("latency", c, args, port, rate))
            if "echo" not in skip:
                for c in CLIENTS:
                    e = run_child("echo", c, args, port)
                    if c not in echo or e["rate"] > echo[c]["rate"]:
                        echo[c] = e
        stats = None
        if "stats" not in skip:
            tool = os.path.join(os.path.dirname(args.server), "bench_ws_stats")
            out = subprocess.run([tool, str(port), str(args.messages // 2), str(max(5, args.rounds))],
                                 capture_output=True, text=True, timeout=1200)
            if out.returncode != 0:
                raise SystemExit(f"bench_ws_stats failed:\n{out.stderr[-3000:]}")
            stats = out.stdout
    finally:
        server.kill()
        server.wait()

    if throughput:
        print(f"receive throughput, {args.messages:,} text messages of 120 bytes, each handed over as str "
              f"(best of {args.rounds})")
        for c in THROUGHPUT_CLIENTS:
            t = throughput[c]
            assert t["count"] == args.messages, (c, t)
            print(f"  {c:<16} peak RSS {t['rss']:7.1f} MiB (at start {t['rss_before']:.1f} MiB)")
        for p in PEERS:
            print(f"  peak RSS quillvane / {p} {throughput['quillvane']['rss'] / throughput[p]['rss']:5.2f}x")
        ratio_line("  messages per second", throughput, "msg/s", mine=("quillvane", "quillvane_batch"))
    if latency[RATES[0]]["quillvane"]:
        for rate in RATES:
            latency_table(rate, latency[rate])
    if echo:
        print(f"echo round trips, 256-byte binary, one at a time, {args.seconds:g} s (best of {args.rounds})")
        ratio_line("  round trips per second", echo, "rt/s")
    if stats:
        print(f"live figures' cost on the native reader, {args.messages // 2:,} messages of 120 bytes a drain")
        print("\n".join("  " + line for line in stats.splitlines()))


if __name__ == "__main__":
    main()
