"""HTTP client benchmark: quillvane.http.Client beside aiohttp and httpx.

Run from the project root after the test command has built the tree:
    PYTHONPATH=build/py/pkg .venv/bin/python bench/bench_http.py

Starts a local nginx (plain HTTP/1.1, keep-alive) that answers every GET with a
small JSON body, then measures, for each client in the same run, 10,000 GET
requests at a concurrency of 64 (64 workers sharing one client), reading the
whole body as text. Each figure is the best of a few rounds, so that other load
on the machine stays out of it. Prints requests per second and the ratios.
"""
import argparse
import asyncio
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import aiohttp
import httpx

import quillvane

BODY = '{"retCode":0,"retMsg":"OK","result":{"timeSecond":"1700000000","timeNano":"1700000000000000000"}}'
NGINX = "/usr/sbin/nginx"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qv_bench_http_")
        self.port = free_port()
        d = self.dir
        conf = f"""
daemon off; master_process off; worker_processes 1;
pid {d}/nginx.pid; error_log {d}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {d}/t1; proxy_temp_path {d}/t2; fastcgi_temp_path {d}/t3;
  uwsgi_temp_path {d}/t4; scgi_temp_path {d}/t5;
  keepalive_requests 1000000; keepalive_timeout 120s;
  server {{
    listen 127.0.0.1:{self.port};
    location / {{ default_type application/json; return 200 '{BODY}'; }}
  }}
}}
"""
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen([NGINX, "-p", d, "-c", os.path.join(d, "nginx.conf")])
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("nginx did not start")
                time.sleep(0.02)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/v5/market/time"

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


async def drive(get, total: int, concurrency: int) -> float:
    """Runs `total` calls of `get` from `concurrency` workers; returns requests/s."""
    per, extra = divmod(total, concurrency)

    async def worker(n):
        for _ in range(n):
            body = await get()
            assert body == BODY

    t0 = time.perf_counter()
    await asyncio.gather(*(worker(per + (1 if i < extra else 0)) for i in range(concurrency)))
    return total / (time.perf_counter() - t0)


async def bench_quillvane(url, total, concurrency, rounds):
    client = quillvane.http.Client()

    async def get():
        r = await client.request("GET", url)
        return r.body

    await drive(get, 500, concurrency)  # warm the pool
    return max([await drive(get, total, concurrency) for _ in range(rounds)])


async def bench_aiohttp(url, total, concurrency, rounds):
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=concurrency)) as session:

        async def get():
            async with session.get(url) as r:
                return await r.text()

        await drive(get, 500, concurrency)
        return max([await drive(get, total, concurrency) for _ in range(rounds)])


async def bench_httpx(url, total, concurrency, rounds):
    limits = httpx.Limits(max_connections=concurrency, max_keepalive_connections=concurrency)
    async with httpx.AsyncClient(limits=limits) as client:

        async def get():
            r = await client.get(url)
            return r.text

        await drive(get, 500, concurrency)
        return max([await drive(get, total, concurrency) for _ in range(rounds)])


async def main(args):
    nginx = Nginx()
    try:
        results = {}
        for name, fn in (("quillvane", bench_quillvane), ("aiohttp", bench_aiohttp), ("httpx", bench_httpx)):
            results[name] = await fn(nginx.url, args.requests, args.concurrency, args.rounds)
            print(f"{name:10s} {results[name]:10.0f} requests/s", flush=True)
    finally:
        nginx.stop()
    q = results["quillvane"]
    print(f"quillvane / aiohttp = {q / results['aiohttp']:.2f}")
    print(f"quillvane / httpx   = {q / results['httpx']:.2f}")


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--requests", type=int, default=10_000)
    p.add_argument("--concurrency", type=int, default=64)
    p.add_argument("--rounds", type=int, default=3)
    if not os.path.exists(NGINX):
        sys.exit("nginx is not installed")
    asyncio.run(main(p.parse_args()))
