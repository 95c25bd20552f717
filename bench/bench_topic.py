"""Topic: native quillvane.Topic against a straightforward pure-Python topic.

Runs, in one process and one run, Topic.from_str, str(), hash() and
last_closed_time_relative over a realistic mix of feed names, beside a
pure-Python class with the same parse, render and closing-time rules, and
prints time per call and the ratio (pure Python / native; above 1 means the
native path is faster). The target is at least 5x for from_str + str + hash.

    PYTHONPATH=build/<dir>/pkg .venv/bin/python bench/bench_topic.py [--rounds N]
"""

from __future__ import annotations

import argparse
import datetime as dt
import gc
import time

from quillvane import Topic

UTC = dt.timezone.utc

# What a multi-venue bot subscribes to: exchange candles (symbols written in
# several styles), vendor metrics with two or three parameters, block feeds.
TOPICS = [
    "bybit|candle?symbol=BTC/USDT&interval=1m",
    "bybit-linear|candle?symbol=ETH-USDT&interval=5m",
    "binance|candle?symbol=btc_usdt&interval=1h",
    "binance|candle?interval=15m&symbol=SOLFDUSD",
    "coinbase|candle?symbol=BTCUSD&interval=1d",
    "coinbase|candle?symbol=ETH/USD&interval=1m",
    "glassnode|market/price_usd_close?a=BTC&i=1h",
    "glassnode|indicators/sopr?a=ETH&i=24h&c=native",
    "cryptoquant|btc/exchange-flow/inflow?window=block&exchange=binance",
    "cryptoquant|eth/exchange-flows/netflow?window=day&exchange=all_exchange",
    "amberdata|derivatives/analytics/futures-perpetuals/funding-rates?exchange=binance&asset=BTC",
    "amberdata|spot/ohlcv/btc_usd?timeInterval=hour&exchange=gdax",
    "coinalyze|funding-rate-history?symbols=BTCUSDT_PERP.A&interval=4hour",
    "coinglass|futures/openInterest/ohlc-history?symbol=BTC&interval=4h&exchange=Binance",
    "okx|trades?instId=BTC-USDT-SWAP",
    "deribit|book?instrument_name=BTC-PERPETUAL&depth=10",
]


# ---- the pure-Python peer ---------------------------------------------------------------

_QUOTES = ("FDUSD", "fdusd", "USDTM", "usdtm", "USDCM", "usdcm", "USDT", "USDC", "usdt", "usdc", "USD", "usd")


def _split_symbol(text: str):
    raw = text.encode()
    if len(raw) > 23:
        text = raw[:23].decode(errors="ignore")
    for i, ch in enumerate(text):
        if ch in "-/:_":
            return text[:i], text[i + 1:]
    for q in _QUOTES:
        if text.endswith(q):
            return text[: len(text) - len(q)], q
    return None


_GENERAL = {"1m": 60, "3m": 180, "5m": 300, "10m": 600, "15m": 900, "30m": 1800, "1h": 3600,
            "2h": 7200, "4h": 14400, "6h": 21600, "12h": 43200, "1d": 86400, "3d": 259200,
            "1w": 604800, "1M": 2592000}
_GLASSNODE = {"10m": 600, "1h": 3600, "24h": 86400, "1w": 604800, "1month": 2592000}
_COINALYZE = {"1min": 60, "5min": 300, "15min": 900, "30min": 1800, "1hour": 3600, "2hour": 7200,
              "4hour": 14400, "6hour": 21600, "12hour": 43200, "daily": 86400}
_CRYPTOQUANT = {"min": 60, "block": 600, "10min": 600, "hour": 3600, "day": 86400}
_AMBERDATA = {"minute": 60, "hour": 3600, "day": 86400}
_AMBERDATA_ENDPOINTS = {
    "derivatives/analytics/volatility/svi-minutely": 60,
    "derivatives/analytics/realized-volatility/cones": 60,
    "derivatives/analytics/realized-volatility/cones/tradfi": 60,
    "derivatives/analytics/realized-volatility/implied-vs-realized/tradfi": 60,
    "derivatives/analytics/trades-flow/block-volumes": 60,
    "derivatives/analytics/trades-flow/decorated-trades": 60,
    "derivatives/analytics/trades-flow/options-yields/tradfi": 60,
    "derivatives/analytics/trades-flow/option-volumes/tradfi": 60,
    "derivatives/analytics/trades-flow/gamma-exposures/normalized-usd": 60,
    "derivatives/analytics/options-scanner/top-trades": 60,
    "derivatives/analytics/trades-flow/gamma-exposures-snapshots": 3600,
    "derivatives/analytics/futures-perpetuals/apr-basis/constant-maturities": 900,
    "derivatives/analytics/futures-perpetuals/funding-rates": 28800,
    "derivatives/analytics/futures-perpetuals/realized-funding-rates-cumulated": 28800,
}
_EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)
_US = dt.timedelta(microseconds=1)


class PyTopic:
    __slots__ = ("provider", "endpoint", "params")

    def __init__(self, provider: str, endpoint: str, params: dict):
        self.provider = provider
        self.endpoint = endpoint
        self.params = dict(sorted(params.items()))  # code-point order is UTF-8 byte order

    @staticmethod
    def from_str(text: str) -> "PyTopic":
        parts = text.split("|")
        if len(parts) == 1:
            raise Exception("cannot find endpoint in the topic")
        if len(parts) > 2:
            raise Exception("topic must be in the '{provider}|{endpoint}' format")
        provider, rest = parts
        path, _, query = rest.partition("?")
        if provider == "cryptoquant":
            path = path.replace("flow/", "flows/", 1)
        params = {}
        if query:
            for piece in query.split("&"):
                key, eq, value = piece.partition("=")
                if eq:
                    params[key] = value.partition("=")[0]
        if path == "candle" and "symbol" in params:
            parts = _split_symbol(params["symbol"])
            if parts is None:
                raise Exception("invalid symbol '{symbol}'")
            base, quote = parts
            if "bybit" in provider or "binance" in provider:
                params["symbol"] = base + quote
            if "coinbase" in provider:
                params["symbol"] = base + "-" + quote
        return PyTopic(provider, path, params)

    def query_params_str(self) -> str:
        return "&".join(k + "=" + v for k, v in self.params.items()).rstrip("&")

    def endpoint_with_query_params(self) -> str:
        if not self.params:
            return self.endpoint
        return self.endpoint + "?" + self.query_params_str()

    def __str__(self) -> str:
        return self.provider + "|" + self.endpoint_with_query_params()

    def __eq__(self, other):
        if not isinstance(other, PyTopic):
            return NotImplemented
        return (self.provider == other.provider
                and self.endpoint_with_query_params() == other.endpoint_with_query_params())

    def __hash__(self) -> int:
        return hash((self.provider, self.endpoint_with_query_params()))

    def interval_seconds(self):
        p, params = self.provider, self.params
        if p == "glassnode":
            return _GLASSNODE.get(params.get("i"))
        if p == "amberdata":
            fixed = _AMBERDATA_ENDPOINTS.get(self.endpoint)
            return fixed if fixed is not None else _AMBERDATA.get(params.get("timeInterval"))
        if p == "coinalyze":
            return _COINALYZE.get(params.get("interval"))
        if p == "cryptoquant":
            return _CRYPTOQUANT.get(params.get("window"))
        return _GENERAL.get(params.get("interval"))

    def last_closed_time_relative(self, timestamp: dt.datetime, is_collect: bool):
        secs = self.interval_seconds()
        if secs is None:
            return None
        step_ms = secs * 1000
        if is_collect and self.provider == "glassnode" and step_ms == 3_600_000:
            step_ms = 7_200_000
        us = (timestamp - _EPOCH) // _US
        floored_ms = (us // (secs * 1_000_000)) * secs * 1000
        return _EPOCH + dt.timedelta(milliseconds=floored_ms - step_ms)


# ---- measurement -----------------------------------------------------------------------------


def ns_per_call(fn, calls: int) -> float:
    t0 = time.perf_counter_ns()
    fn()
    return (time.perf_counter_ns() - t0) / calls


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=60)
    ap.add_argument("--repeat", type=int, default=100, help="passes over the topic mix per round")
    args = ap.parse_args()

    texts = TOPICS * args.repeat
    calls = len(texts)
    stamps = [dt.datetime(2024, 1, 1, 12, 34, 56, 789000, tzinfo=UTC) + dt.timedelta(minutes=7 * i)
              for i in range(len(TOPICS))] * args.repeat

    # Both sides must agree before their speed means anything.
    for text, ts in zip(TOPICS, stamps):
        n, p = Topic.from_str(text), PyTopic.from_str(text)
        assert str(n) == str(p), (str(n), str(p))
        assert n.last_closed_time_relative(ts, True) == p.last_closed_time_relative(ts, True), text

    sides = {"native": Topic, "python": PyTopic}
    topics = {name: [cls.from_str(t) for t in texts] for name, cls in sides.items()}
    loops: dict[str, dict[str, object]] = {}
    for name, cls in sides.items():
        from_str = cls.from_str
        objs = topics[name]

        def parse(from_str=from_str):
            for t in texts:
                from_str(t)

        def render(objs=objs):
            for t in objs:
                str(t)

        def hashing(objs=objs):
            for t in objs:
                hash(t)

        def combined(from_str=from_str):
            for t in texts:
                o = from_str(t)
                str(o)
                hash(o)

        def closing(objs=objs):
            for o, ts in zip(objs, stamps):
                o.last_closed_time_relative(ts, False)

        loops[name] = {"from_str": parse, "str": render, "hash": hashing,
                       "from_str + str + hash": combined, "last_closed_time_relative": closing}

    # Many short rounds (a long one on a busy machine is almost always
    # preempted), alternating between the two sides so that both see the same
    # load; each side keeps its best round. The collector is off while timing,
    # as timeit does, so neither side pays for the other's garbage.
    results = {name: {op: float("inf") for op in loops[name]} for name in sides}
    gc.collect()
    gc.disable()
    try:
        for _ in range(args.rounds):
            for op in loops["native"]:
                for name in sides:
                    results[name][op] = min(results[name][op], ns_per_call(loops[name][op], calls))
    finally:
        gc.enable()

    print(f"Topic benchmark: {len(TOPICS)} topics x {args.repeat} passes, best of {args.rounds} rounds")
    print(f"{'operation':<28}{'native ns':>12}{'python ns':>12}{'ratio':>9}")
    for op in results["native"]:
        n, p = results["native"][op], results["python"][op]
        print(f"{op:<28}{n:>12.0f}{p:>12.0f}{p / n:>8.1f}x")
    ratio = results["python"]["from_str + str + hash"] / results["native"]["from_str + str + hash"]
    verdict = "meets" if ratio >= 5 else "misses"
    print(f"from_str + str + hash: native is {ratio:.1f}x the pure-Python speed ({verdict} the 5x target)")


if __name__ == "__main__":
    main()
