"""What quillvane.Topic knows about feed names from different providers.

    python examples/topics.py ["provider|endpoint?key=value" ...]

For each topic: its normalised text form, the bar interval, the data delay, the opening
time of the last closed bar (now, and at a fixed instant), and whether it counts blocks.
"""

from __future__ import annotations

import datetime as dt
import pickle
import sys

from quillvane import Symbol, Topic

EXAMPLES = [
    "bybit|candle?symbol=BTC/USDT&interval=1h",
    "binance|candle?interval=15m&symbol=eth_usdc",
    "coinbase|candle?symbol=BTCUSD&interval=1d",
    "glassnode|market/price_usd_close?a=BTC&i=24h",
    "amberdata|derivatives/analytics/futures-perpetuals/funding-rates?exchange=binance",
    "coinalyze|open-interest-history?symbols=BTCUSDT_PERP.A&interval=4hour",
    "cryptoquant|btc/exchange-flow/inflow?exchange=binance&window=block",
    "other|candle?symbol=BTCEUR",  # no quote that quillvane knows: the parse fails
]
AT = dt.datetime(2024, 1, 1, 12, 34, 56, tzinfo=dt.timezone.utc)


def describe(text: str) -> None:
    try:
        topic = Topic.from_str(text)
    except Exception as e:  # parse failures are plain Exception with a fixed message
        print(f"{text}\n    does not parse: {e}\n")
        return
    assert pickle.loads(pickle.dumps(topic)) == topic
    symbol = topic.query_params().get("symbol")
    split = Symbol(symbol).split() if symbol else None
    closed_at = topic.last_closed_time_relative(AT, False)
    print(f"{text}\n    text form  {topic}")
    if split:
        print(f"    symbol     {symbol} = {split[0]} + {split[1]}")
    print(f"    interval   {topic.interval()}   delay {topic.delay_ms()} ms   block {topic.is_block()}")
    print(f"    last closed bar now {topic.last_closed_time(False)}; at {AT:%Y-%m-%d %H:%M:%S} it was {closed_at}\n")


if __name__ == "__main__":
    for text in sys.argv[1:] or EXAMPLES:
        describe(text)
