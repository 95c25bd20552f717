"""URL parsing and body decoding: the native parser and decoder against CPython.

In one run this writes the inputs, runs the C++ benchmark binary `bench_text` on
them and times the CPython peers on the very same inputs:

- 100,000 distinct exchange REST URLs: qv::text::parse_url (WHATWG parser with
  serialisation) against urllib.parse.urlsplit (which only splits, and whose
  per-URL cost includes the Python call, as any Python caller pays it);
- a 1 MiB UTF-8 JSON body (ASCII, and a variant with some non-ASCII text) and a
  1 MiB windows-1252 body: qv::text::decode_body against bytes.decode(..., "replace").

Method: the native figures are per URL / per byte from C++, best of several rounds,
without any Python call; the CPython figures are the best of several rounds of a
loop over the same inputs. The ratio is CPython time / native time: above 1 means
the native path is faster. Targets: URL parsing >= 1, UTF-8 decoding >= 1.

    .venv/bin/python bench/bench_text.py [--binary build/<dir>/bench_text]
"""

from __future__ import annotations

import argparse
import gc
import glob
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import urllib.parse

N_URLS = 100_000
ROUNDS = 3
BODY_SIZE = 1 << 20


def make_urls(rng: random.Random) -> list[str]:
    symbols = ["BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT", "ADAUSDT", "BNBUSDT", "LINKUSDT"]
    templates = [
        "https://api.bybit.com/v5/market/kline?category=linear&symbol={s}&interval=1&start={t}&limit=200",
        "https://api.bybit.com/v5/market/orderbook?category=spot&symbol={s}&limit=50",
        "https://api.binance.com/api/v3/klines?symbol={s}&interval=1m&startTime={t}&limit=1000",
        "https://fapi.binance.com/fapi/v1/fundingRate?symbol={s}&startTime={t}&limit=100",
        "https://api.exchange.coinbase.com/products/{d}/candles?granularity=60&start={t}",
        "https://www.okx.com/api/v5/market/history-candles?instId={d}-SWAP&bar=1m&after={t}",
        "https://api.glassnode.com/v1/metrics/market/price_usd_close?a=BTC&i=1h&s={ts}&api_key=K{n}",
        "https://api.kraken.com/0/public/OHLC?pair={s}&interval=1&since={ts}",
    ]
    urls = []
    for i in range(N_URLS):
        s = rng.choice(symbols)
        t = 1_700_000_000_000 + i * 60_000
        urls.append(rng.choice(templates).format(s=s, d=s[:-4] + "-" + s[-4:], t=t, ts=t // 1000, n=i))
    return urls


def make_json(rng: random.Random, non_ascii: bool) -> bytes:
    names = ["Bitcoin", "Ethereum", "Solana", "Ripple"]
    if non_ascii:
        names += ["比特币", "以太坊", "Société Générale €", "Ñandú Δelta"]
    parts = []
    size = 2
    i = 0
    while size < BODY_SIZE:
        rec = {
            "symbol": rng.choice(["BTCUSDT", "ETHUSDT", "SOLUSDT"]),
            "name": rng.choice(names),
            "t": 1_700_000_000_000 + i * 60_000,
            "o": f"{rng.uniform(60000, 70000):.2f}",
            "h": f"{rng.uniform(60000, 70000):.2f}",
            "l": f"{rng.uniform(60000, 70000):.2f}",
            "c": f"{rng.uniform(60000, 70000):.2f}",
            "v": f"{rng.uniform(0, 500):.6f}",
        }
        chunk = json.dumps(rec, ensure_ascii=False)
        parts.append(chunk)
        size += len(chunk.encode()) + 1
        i += 1
    data = ("[" + ",".join(parts) + "]").encode()
    return data[:BODY_SIZE]


def make_windows_1252(rng: random.Random) -> bytes:
    words = ["café", "naïve", "Straße", "€100", "“quoted”", "déjà vu", "price", "order", "señor", "—"]
    out = []
    size = 0
    while size < BODY_SIZE:
        w = rng.choice(words).encode("cp1252")
        out.append(w)
        size += len(w) + 1
    return b" ".join(out)[:BODY_SIZE]


def best(rounds: int, fn) -> float:
    times = []
    for _ in range(rounds):
        gc.collect()
        gc.disable()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        gc.enable()
    return min(times)


def find_binary(given: str | None) -> str:
    if given:
        return given
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = sorted(glob.glob(os.path.join(here, "build", "*", "bench_text")), key=os.path.getmtime)
    if not found:
        sys.exit("bench_text not built: cmake --build build/<dir> --target bench_text")
    return found[-1]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary")
    args = ap.parse_args()
    binary = find_binary(args.binary)
    rng = random.Random(7)
    urls = make_urls(rng)
    bodies = [
        ("utf-8", "JSON, ASCII", make_json(rng, False), "utf-8"),
        ("utf-8", "JSON, with non-ASCII text", make_json(rng, True), "utf-8"),
        ("windows-1252", "windows-1252 text", make_windows_1252(rng), "cp1252"),
    ]

    with tempfile.TemporaryDirectory() as tmp:
        url_path = os.path.join(tmp, "urls.txt")
        with open(url_path, "w") as text_file:
            text_file.write("\n".join(urls) + "\n")
        argv = [binary, url_path]
        for k, (label, _, data, _) in enumerate(bodies):
            p = os.path.join(tmp, f"body{k}")
            with open(p, "wb") as body_file:
                body_file.write(data)
            argv += [p, label]
        # Native and CPython rounds alternate, and each side keeps its best, so that
        # load from other processes on a shared machine hits both alike.
        native: list[float] = []
        py_url = float("inf")
        py_decode = [float("inf")] * len(bodies)
        split = urllib.parse.urlsplit
        # urlsplit memoises recent URLs; every URL here is new anyway, and the cache is
        # emptied after each pass so that no pass starts warm.
        clear = getattr(split, "cache_clear", lambda: None)

        def run_split() -> None:
            for u in urls:
                split(u)
            clear()

        for _ in range(ROUNDS):
            out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout.split("\n")
            figures = [float(line.split()[1]) for line in out if line.strip()]
            native = figures if not native else [min(a, b) for a, b in zip(native, figures)]
            py_url = min(py_url, best(3, run_split))
            for k, (_, _, data, codec) in enumerate(bodies):
                py_decode[k] = min(py_decode[k], best(10, lambda: data.decode(codec, "replace")))

    py_url_ns = py_url * 1e9 / len(urls)
    print(f"method: native figures from the C++ binary {os.path.basename(binary)} (per URL / per byte,"
          " best of several rounds, no Python call); CPython figures from this process, best of several"
          " rounds, including the Python call")
    print(f"{'case':44} {'native':>12} {'CPython':>12} {'ratio':>7}")
    print(f"{'URL parse, per URL (urlsplit)':44} {native[0]:9.1f} ns {py_url_ns:9.1f} ns {py_url_ns / native[0]:7.2f}")
    for k, (_, title, data, _) in enumerate(bodies):
        py_s = py_decode[k]
        nat_s = native[k + 1] * len(data) / 1e9
        print(f"{'decode 1 MiB ' + title:44} {nat_s * 1e6:9.1f} us {py_s * 1e6:9.1f} us {py_s / nat_s:7.2f}")


if __name__ == "__main__":
    main()
