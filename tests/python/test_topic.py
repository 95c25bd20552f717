"""quillvane.Topic: parsing, rendering, comparison, hashing, intervals and
closing times, copying and pickling, against the built extension."""

import copy
import datetime as dt
import inspect
import pickle
import sys
import textwrap

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quillvane
from quillvane import Topic

UTC = dt.timezone.utc


def native_fault_raised(excinfo) -> BaseException:
    e = excinfo.value
    assert type(e).__name__ == "NativeFault"
    assert not isinstance(e, Exception)
    return e


# ---- parsing and rendering -------------------------------------------------------------

PARSES = [
    # text, provider, endpoint, query_params (in key order), str()
    ("bybit|candle?symbol=BTC/USDT&interval=1m", "bybit", "candle",
     {"interval": "1m", "symbol": "BTCUSDT"}, "bybit|candle?interval=1m&symbol=BTCUSDT"),
    ("|", "", "", {}, "|"),
    ("bybit|candle?", "bybit", "candle", {}, "bybit|candle"),
    ("x|e?b=2&a=1", "x", "e", {"a": "1", "b": "2"}, "x|e?a=1&b=2"),
    ("x|e?a=1&a=2", "x", "e", {"a": "2"}, "x|e?a=2"),
    ("x|e?a=b=c", "x", "e", {"a": "b"}, "x|e?a=b"),
    ("x|e?flag&a=1&", "x", "e", {"a": "1"}, "x|e?a=1"),
    ("x|e?a=&=v", "x", "e", {"": "v", "a": ""}, "x|e?=v&a="),
    ("x|e?a=1?b=2", "x", "e", {"a": "1?b"}, "x|e?a=1?b"),
    ("x|e?q=%20+y", "x", "e", {"q": "%20+y"}, "x|e?q=%20+y"),
    ("x|e?é=1&b=1&ab=1&B=1", "x", "e", {"B": "1", "ab": "1", "b": "1", "é": "1"},
     "x|e?B=1&ab=1&b=1&é=1"),
    ("cryptoquant|btc/exchange-flow/inflow?window=day", "cryptoquant", "btc/exchange-flows/inflow",
     {"window": "day"}, "cryptoquant|btc/exchange-flows/inflow?window=day"),
    ("cryptoquant|flow/a/flow/b", "cryptoquant", "flows/a/flow/b", {}, "cryptoquant|flows/a/flow/b"),
    ("CryptoQuant|btc/exchange-flow/inflow", "CryptoQuant", "btc/exchange-flow/inflow", {},
     "CryptoQuant|btc/exchange-flow/inflow"),
    ("glassnode|flow/x", "glassnode", "flow/x", {}, "glassnode|flow/x"),
    ("binance|candle?symbol=btc_usdt", "binance", "candle", {"symbol": "btcusdt"},
     "binance|candle?symbol=btcusdt"),
    ("bybit-linear|candle?symbol=BTC-USDT", "bybit-linear", "candle", {"symbol": "BTCUSDT"},
     "bybit-linear|candle?symbol=BTCUSDT"),
    ("coinbase|candle?symbol=BTCUSD", "coinbase", "candle", {"symbol": "BTC-USD"},
     "coinbase|candle?symbol=BTC-USD"),
    ("other|candle?symbol=BTC/EUR", "other", "candle", {"symbol": "BTC/EUR"},
     "other|candle?symbol=BTC/EUR"),
    ("binance|candle?symbol=ETH-BTC", "binance", "candle", {"symbol": "ETHBTC"},
     "binance|candle?symbol=ETHBTC"),
    ("bybit|candle?symbol=BTC_USDT-PERP", "bybit", "candle", {"symbol": "BTCUSDT-PERP"},
     "bybit|candle?symbol=BTCUSDT-PERP"),
    ("bybit|candles?symbol=anything", "bybit", "candles", {"symbol": "anything"},
     "bybit|candles?symbol=anything"),
    ("bybit|candle?interval=1m", "bybit", "candle", {"interval": "1m"}, "bybit|candle?interval=1m"),
    ("bybit|candle?symbol", "bybit", "candle", {}, "bybit|candle"),
]


@pytest.mark.parametrize("text,provider,endpoint,params,rendered", PARSES, ids=[p[0] for p in PARSES])
def test_from_str(text, provider, endpoint, params, rendered):
    t = Topic.from_str(text)
    assert t.provider() == provider
    assert t.endpoint() == endpoint
    got = t.query_params()
    assert got == params
    assert list(got) == list(params)  # key order, not only content
    assert str(t) == rendered
    assert t.endpoint_with_query_params() == rendered.split("|", 1)[1]
    assert t.query_params_str() == ("" if not params else rendered.split("?", 1)[1])


MISSING = "cannot find endpoint in the topic"
FORMAT = "topic must be in the '{provider}|{endpoint}' format"
SYMBOL = "invalid symbol '{symbol}'"


@pytest.mark.parametrize(
    "text,message",
    [
        ("bybit", MISSING),
        ("", MISSING),
        ("a|b|c", FORMAT),
        ("a|b|", FORMAT),
        ("other|candle?symbol=BTCEUR", SYMBOL),
        ("bybit|candle?symbol=", SYMBOL),
        ("binance|candle?symbol=ETHBTC", SYMBOL),
        ("bybit|candle?symbol=BTCUsdt", SYMBOL),
    ],
)
def test_from_str_failures_are_plain_exceptions(text, message):
    with pytest.raises(Exception) as excinfo:
        Topic.from_str(text)
    assert type(excinfo.value) is Exception
    assert excinfo.value.args == (message,)


def test_from_str_arguments():
    with pytest.raises(TypeError, match=r"^argument 'topic': "):
        Topic.from_str(b"x|y")
    assert Topic.from_str(topic="x|y") == Topic("x", "y", {})
    with pytest.raises(TypeError):
        Topic.from_str()
    with pytest.raises(TypeError):
        Topic.from_str("x|y", "z")
    # A lone surrogate cannot be UTF-8: the encoder's error passes unchanged.
    with pytest.raises(UnicodeEncodeError):
        Topic.from_str("\ud800|x")


def test_reparsing_rewrites_again():
    t = Topic.from_str("cryptoquant|flow/a/flow/b")
    assert Topic.from_str(str(t)).endpoint() == "flows/a/flows/b"
    perp = Topic.from_str("bybit|candle?symbol=BTC_USDT-PERP")
    assert Topic.from_str(str(perp)).query_params()["symbol"] == "BTCUSDTPERP"
    with pytest.raises(Exception, match=r"^invalid symbol '\{symbol\}'$"):
        Topic.from_str(str(Topic.from_str("binance|candle?symbol=ETH-BTC")))


# ---- construction --------------------------------------------------------------------------


def test_constructor_stores_without_normalising():
    t = Topic("bybit", "candle", {"symbol": "BTC/USDT"})
    assert t.query_params() == {"symbol": "BTC/USDT"}
    assert str(t) == "bybit|candle?symbol=BTC/USDT"
    assert Topic.from_str(str(t)).query_params() == {"symbol": "BTCUSDT"}

    odd = Topic("a|b", "c?d", {"&": "="})
    assert (odd.provider(), odd.endpoint(), odd.query_params()) == ("a|b", "c?d", {"&": "="})
    assert str(odd) == "a|b|c?d?&=="


def test_constructor_orders_params_by_key_bytes():
    t = Topic("x", "e", {"b": "2", "a": "1"})
    assert list(t.query_params()) == ["a", "b"]
    assert str(t) == "x|e?a=1&b=2"


def test_constructor_keywords_and_dict_subclasses():
    class D(dict):
        pass

    t = Topic(provider="x", endpoint="e", query_params=D(k="v"))
    assert str(t) == "x|e?k=v"


def test_query_params_is_a_fresh_dict():
    t = Topic.from_str("x|e?a=1")
    d = t.query_params()
    d["b"] = "2"
    assert t.query_params() == {"a": "1"}
    assert t.query_params() is not t.query_params()


@pytest.mark.parametrize(
    "args,kwargs,pattern",
    [
        ((1, "e", {}), {}, r"^argument 'provider': .*int"),
        (("x", None, {}), {}, r"^argument 'endpoint': "),
        (("x", "e", [("a", "1")]), {}, r"^argument 'query_params': .*PyDict"),
        (("x", "e", {"a": 1}), {}, r"^argument 'query_params': .*PyString"),
        (("x", "e", {1: "a"}), {}, r"^argument 'query_params': .*PyString"),
        (("x", "e"), {}, r"missing 1 required positional argument: 'query_params'"),
        (("x", "e", {}, 4), {}, r"takes 3 positional arguments but 4 were given"),
        (("x", "e", {}), {"other": 1}, r"unexpected keyword argument 'other'"),
    ],
)
def test_constructor_errors(args, kwargs, pattern):
    with pytest.raises(TypeError, match=pattern):
        Topic(*args, **kwargs)


def test_class_shape():
    assert Topic.__module__ == "quillvane"
    assert Topic.__qualname__ == "Topic"
    assert quillvane.Topic is Topic
    assert str(inspect.signature(Topic)) == "(provider, endpoint, query_params)"
    with pytest.raises(TypeError):
        type("Sub", (Topic,), {})
    t = Topic.from_str("x|e")
    with pytest.raises(AttributeError):
        t.extra = 1
    assert callable(t.provider)
    assert not hasattr(t, "__dict__")
    assert "__init__" not in vars(Topic)
    assert "__len__" not in vars(Topic) and "__iter__" not in vars(Topic)


MEMBERS = [
    ("from_str", "(topic)", ""),
    ("provider", "($self)", ""),
    ("endpoint", "($self)", ""),
    ("endpoint_with_query_params", "($self)", ""),
    ("query_params", "($self)", ""),
    ("query_params_str", "($self)", ""),
    ("interval", "($self)", ""),
    ("last_closed_time_relative", "($self, timestamp, is_collect)", ""),
    ("last_closed_time", "($self, is_collect)", ""),
    ("delay_ms", "($self)", ""),
    ("is_block", "($self)", ""),
    ("__copy__", "($self)", "Used by copy.copy"),
    ("__deepcopy__", "($self, _memo)", "Used by copy.deepcopy"),
    ("__setstate__", "($self, state)", "Used by pickle.load / pickle.loads"),
    ("__getnewargs__", "()", "Required by pickle.load / pickle.loads"),
    ("__getstate__", "($self)", "Used by pickle.dump / pickle.dumps"),
]


def test_members_signatures_docstrings_and_order():
    own = [name for name in vars(Topic) if name in {m[0] for m in MEMBERS}]
    assert own == [m[0] for m in MEMBERS]
    for name, sig, doc in MEMBERS:
        member = getattr(Topic, name)
        assert member.__text_signature__ == sig, name
        assert (member.__doc__ or "") == doc, name
    assert isinstance(vars(Topic)["from_str"], staticmethod)
    assert isinstance(vars(Topic)["__getnewargs__"], staticmethod)


# ---- debug form ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "topic,expected",
    [
        (Topic("a", "b", {}), 'Topic { provider: "a", endpoint: "b", params: {} }'),
        (Topic.from_str("bybit|candle?symbol=BTC/USDT&interval=1m"),
         'Topic { provider: "bybit", endpoint: "candle", params: {"interval": "1m", "symbol": "BTCUSDT"} }'),
        (Topic("q\"b\\s'", "t\tr\rn\n", {"z\0": "\x7f\x01"}),
         'Topic { provider: "q\\"b\\\\s\'", endpoint: "t\\tr\\rn\\n", params: {"z\\0": "\\u{7f}\\u{1}"} }'),
        (Topic("é日😀", "e\u0301", {"\u200d": "\u00a0\u2028", "\ue000": "\u0378"}),
         'Topic { provider: "é日😀", endpoint: "e\\u{301}", '
         'params: {"\\u{200d}": "\\u{a0}\\u{2028}", "\\u{e000}": "\\u{378}"} }'),
    ],
)
def test_repr(topic, expected):
    assert repr(topic) == expected


# ---- comparison and hash --------------------------------------------------------------------


@pytest.mark.parametrize(
    "a,b,equal",
    [
        (Topic("x", "e", {}), Topic.from_str("x|e"), True),
        (Topic.from_str("x|e?a=1&b=2"), Topic.from_str("x|e?b=2&a=1"), True),
        (Topic("x", "e?a=1", {}), Topic("x", "e", {"a": "1"}), True),
        (Topic("x", "e", {"a": "1&&"}), Topic.from_str("x|e?a=1"), True),
        (Topic.from_str("bybit|candle"), Topic.from_str("Bybit|candle"), False),
        (Topic.from_str("x|e?a=1"), Topic.from_str("x|e?a=2"), False),
        (Topic("ab", "c", {}), Topic("a", "bc", {}), False),
    ],
)
def test_equality_on_the_rendered_form(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)
    if equal:
        assert hash(a) == hash(b)


def test_comparison_with_other_types():
    t = Topic.from_str("x|e")
    assert t.__eq__("x|e") is NotImplemented
    assert (t == "x|e") is False
    assert (t != "x|e") is True
    assert t.__lt__(t) is NotImplemented
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"t {op} t")
    assert {Topic.from_str("x|e?b=2&a=1"): 1}[Topic.from_str("x|e?a=1&b=2")] == 1


HASH_ORACLE = textwrap.dedent(
    """
    import json, sys
    from quillvane import Topic
    assert sys.hash_info.algorithm == "siphash13", sys.hash_info.algorithm
    out = []
    for text in TEXTS:
        t = Topic.from_str(text)
        raw = t.provider().encode() + b"\\xff" + t.endpoint_with_query_params().encode() + b"\\xff"
        out.append([hash(t), hash(raw)])
    print(json.dumps(out))
    """
)


def test_hash_matches_cpython_siphash13_with_zero_key(python_subprocess):
    """With PYTHONHASHSEED=0 CPython hashes bytes with SipHash-1-3 under a zero
    key: an implementation independent of ours."""
    if sys.hash_info.algorithm != "siphash13":
        pytest.skip(f"interpreter hashes with {sys.hash_info.algorithm}")
    import json

    texts = ["|", "x|e", "bybit|candle?symbol=BTCUSDT&interval=1m", "x|e?a=1&b=2",
             "glassnode|market/price_usd_close?a=BTC&i=24h", "é|日?😀=1",
             "amberdata|derivatives/analytics/futures-perpetuals/realized-funding-rates-cumulated"]
    code = HASH_ORACLE.replace("TEXTS", repr(texts))
    r = python_subprocess(code, env={"PYTHONHASHSEED": "0"})
    assert r.returncode == 0, r.stderr
    pairs = json.loads(r.stdout)
    assert len(pairs) == len(texts)
    for text, (ours, oracle) in zip(texts, pairs):
        assert ours == (-2 if oracle == -1 else oracle), text
    # The same in this process, whatever its own hash seed: no randomisation.
    assert [hash(Topic.from_str(t)) for t in texts] == [p[0] for p in pairs]


# ---- intervals, closing times, delays ----------------------------------------------------------


@pytest.mark.parametrize(
    "text,seconds",
    [
        ("bybit|candle?interval=1m", 60),
        ("bybit|candle?interval=1M", 2592000),
        ("bybit|candle?interval=1w", 604800),
        ("bybit|candle?interval=1H", None),
        ("bybit|candle", None),
        ("glassnode|market/price?i=24h", 86400),
        ("glassnode|market/price?i=1month", 2592000),
        ("glassnode|market/price?interval=1h", None),
        ("coinalyze|funding?interval=12hour", 43200),
        ("coinalyze|funding?interval=1h", None),
        ("cryptoquant|btc/exchange-flows/inflow?window=block", 600),
        ("cryptoquant|btc/exchange-flows/inflow?window=day", 86400),
        ("amberdata|derivatives/analytics/futures-perpetuals/funding-rates?timeInterval=minute", 28800),
        ("amberdata|spot/ohlcv?timeInterval=hour", 3600),
        ("coinglass|x?interval=4h", 14400),
    ],
)
def test_interval(text, seconds):
    iv = Topic.from_str(text).interval()
    if seconds is None:
        assert iv is None
    else:
        assert isinstance(iv, dt.timedelta)
        assert iv == dt.timedelta(seconds=seconds)


def utc(*args):
    return dt.datetime(*args, tzinfo=UTC)


@pytest.mark.parametrize(
    "text,timestamp,is_collect,expected",
    [
        ("bybit|c?interval=1h", utc(2024, 1, 1, 12, 34, 56), False, utc(2024, 1, 1, 11)),
        ("bybit|c?interval=1h", utc(2024, 1, 1, 12), False, utc(2024, 1, 1, 11)),
        ("bybit|c?interval=1h", utc(2024, 1, 1, 11, 59, 59, 999999), False, utc(2024, 1, 1, 10)),
        ("glassnode|x?i=1h", utc(2024, 1, 1, 12, 34, 56), True, utc(2024, 1, 1, 10)),
        ("glassnode|x?i=24h", utc(2024, 1, 1, 12, 34, 56), True, utc(2023, 12, 31)),
        ("bybit|c?interval=1h", utc(2024, 1, 1, 12, 34, 56), True, utc(2024, 1, 1, 11)),
        ("bybit|c?interval=1d", utc(2024, 1, 1, 12, 34, 56), False, utc(2023, 12, 31)),
        ("bybit|c?interval=3d", utc(2024, 1, 1, 12, 34, 56), False, utc(2023, 12, 28)),
        ("bybit|c?interval=10m", utc(2024, 1, 1, 12, 34, 56), False, utc(2024, 1, 1, 12, 20)),
        ("bybit|c?interval=1w", utc(2024, 1, 3, 10), False, utc(2023, 12, 21)),
        ("bybit|c?interval=1M", utc(2024, 1, 15), False, utc(2023, 11, 19)),
        ("bybit|c?interval=1h", utc(1969, 12, 31, 23, 30), False, utc(1969, 12, 31, 22)),
        ("bybit|c?interval=1h", utc(1970, 1, 1, 0, 30), False, utc(1969, 12, 31, 23)),
        ("bybit|c?interval=1h", dt.datetime(2024, 1, 1, 12, 34, 56, tzinfo=dt.timezone(dt.timedelta(0))),
         False, utc(2024, 1, 1, 11)),
    ],
)
def test_last_closed_time_relative(text, timestamp, is_collect, expected):
    r = Topic.from_str(text).last_closed_time_relative(timestamp, is_collect)
    assert r == expected
    assert r.tzinfo is UTC
    assert r.microsecond == 0


def test_closing_time_without_interval_is_none():
    t = Topic.from_str("bybit|candle")
    assert t.last_closed_time_relative(utc(2024, 1, 1), False) is None
    assert t.last_closed_time(False) is None
    # The range does not matter without an interval.
    assert t.last_closed_time_relative(utc(2300, 1, 1), False) is None


@pytest.mark.parametrize(
    "timestamp,fits",
    [
        (utc(2262, 4, 11, 23, 47, 16, 854775), True),
        (utc(2262, 4, 11, 23, 47, 16, 854776), False),
        (utc(1677, 9, 21, 0, 12, 43, 145225), True),
        (utc(1677, 9, 21, 0, 12, 43, 145224), False),
        (utc(2300, 1, 1), False),
        (dt.datetime.max.replace(tzinfo=UTC), False),
        (dt.datetime.min.replace(tzinfo=UTC), False),
    ],
)
def test_timestamp_range(timestamp, fits):
    t = Topic.from_str("bybit|c?interval=1h")
    if fits:
        r = t.last_closed_time_relative(timestamp, False)
        assert r <= timestamp and timestamp - r <= dt.timedelta(hours=2)
    else:
        with pytest.raises(BaseException) as excinfo:
            t.last_closed_time_relative(timestamp, False)
        e = native_fault_raised(excinfo)
        assert str(e).endswith("TimestampExceedsLimit")


def test_last_closed_time_reads_the_clock():
    t = Topic.from_str("bybit|c?interval=1m")
    before = t.last_closed_time_relative(dt.datetime.now(UTC), False)
    now = t.last_closed_time(False)
    after = t.last_closed_time_relative(dt.datetime.now(UTC), False)
    assert before <= now <= after
    assert now.tzinfo is UTC
    assert t.last_closed_time(is_collect=True) is not None


class Utc0(dt.tzinfo):
    """Offset zero, but not datetime.timezone.utc and not equal to it."""

    def utcoffset(self, d):
        return dt.timedelta(0)

    def dst(self, d):
        return dt.timedelta(0)

    def tzname(self, d):
        return "UTC"


@pytest.mark.parametrize(
    "timestamp,error,pattern",
    [
        (dt.datetime(2024, 1, 1), TypeError, r"^argument 'timestamp': expected a datetime with non-None tzinfo$"),
        (dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1))), ValueError,
         r"^expected datetime.timezone.utc$"),
        (dt.datetime(2024, 1, 1, tzinfo=Utc0()), ValueError, r"^expected datetime.timezone.utc$"),
        (dt.date(2024, 1, 1), TypeError, r"^argument 'timestamp': "),
        (1704067200, TypeError, r"^argument 'timestamp': "),
        ("2024-01-01T00:00:00Z", TypeError, r"^argument 'timestamp': "),
    ],
)
def test_timestamp_argument_errors(timestamp, error, pattern):
    with pytest.raises(error, match=pattern):
        Topic.from_str("bybit|c?interval=1h").last_closed_time_relative(timestamp, False)


@pytest.mark.parametrize("value", [1, 0, None, "true", 1.0])
def test_is_collect_must_be_a_bool(value):
    t = Topic.from_str("glassnode|x?i=1h")
    with pytest.raises(TypeError, match=r"^argument 'is_collect': "):
        t.last_closed_time_relative(utc(2024, 1, 1), value)
    with pytest.raises(TypeError, match=r"^argument 'is_collect': "):
        t.last_closed_time(value)


def test_is_collect_accepts_numpy_booleans():
    np = pytest.importorskip("numpy")
    t = Topic.from_str("glassnode|x?i=1h")
    ts = utc(2024, 1, 1, 12, 34, 56)
    assert t.last_closed_time_relative(ts, np.True_) == utc(2024, 1, 1, 10)
    assert t.last_closed_time_relative(ts, np.bool_(False)) == utc(2024, 1, 1, 11)
    with pytest.raises(TypeError, match=r"^argument 'is_collect': "):
        t.last_closed_time_relative(ts, np.int64(1))


def test_closing_time_arguments_by_keyword():
    t = Topic.from_str("bybit|c?interval=1h")
    assert t.last_closed_time_relative(is_collect=False, timestamp=utc(2024, 1, 1, 12)) == utc(2024, 1, 1, 11)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'is_collect'"):
        t.last_closed_time_relative(utc(2024, 1, 1))


@pytest.mark.parametrize(
    "topic,delay",
    [
        (Topic.from_str("coinbase|candle?interval=5m"), 10000),
        (Topic.from_str("coinbase|candle?interval=1h"), 60000),
        (Topic.from_str("coinbase|candle"), 60000),
        (Topic.from_str("coinglass|x?interval=15m"), 30000),
        (Topic.from_str("coinglass|x?interval=1M"), 3600000),
        (Topic.from_str("bybit|candle?interval=5m"), 1000),
        (Topic.from_str("Coinbase|candle?interval=5m"), 1000),
        (Topic.from_str("cryptoquant|eth/exchange-flows/inflow?window=min"), 180000),
        (Topic.from_str("cryptoquant|eth/exchange-flow/inflow?window=min"), 180000),
        (Topic("cryptoquant", "eth/exchange-flow/inflow", {"window": "min"}), 10000),
        (Topic.from_str("cryptoquant|btc/exchange-flows/inflow?window=min"), 10000),
        (Topic.from_str("cryptoquant|btc/exchange-flows/inflow?window=block"), 30000),
        (Topic.from_str("glassnode|x?i=1month"), 3600000),
        (Topic.from_str("glassnode|x?i=10m"), 30000),
        (Topic.from_str("amberdata|x"), 60000),
        (Topic.from_str("amberdata|x?timeInterval=minute"), 10000),
        (Topic.from_str("coinalyze|f?interval=daily"), 3600000),
    ],
    ids=str,
)
def test_delay_ms(topic, delay):
    got = topic.delay_ms()
    assert type(got) is int
    assert got == delay


@pytest.mark.parametrize(
    "text,block",
    [
        ("cryptoquant|btc/exchange-flows/inflow?window=block", True),
        ("cryptoquant|btc/exchange-flows/inflow?window=day", False),
        ("cryptoquant|btc/exchange-flows/inflow", False),
        ("glassnode|x?window=block", False),
    ],
)
def test_is_block(text, block):
    assert Topic.from_str(text).is_block() is block


# ---- copying and pickling ----------------------------------------------------------------------


@pytest.mark.parametrize("fn", [copy.copy, copy.deepcopy])
def test_copies_are_equal_and_independent(fn):
    t = Topic.from_str("bybit|candle?symbol=BTCUSDT&interval=1m")
    c = fn(t)
    assert c is not t
    assert type(c) is Topic
    assert c == t and str(c) == str(t) and hash(c) == hash(t)
    c.__setstate__(pickle.dumps("x|y"))
    assert str(t) == "bybit|candle?interval=1m&symbol=BTCUSDT"


ROUND_TRIPS = ["bybit|candle?interval=1m&symbol=BTCUSDT", "|", "x|e?=v&a=", "é|日?😀=\\u00e9",
               "cryptoquant|btc/exchange-flows/inflow?window=block", "x|e?a=1?b"]


# Protocols 0 and 1 would need a __reduce__ of our own; the class has none, so
# (as for any native class without one) the host refuses them.
@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("text", ROUND_TRIPS)
def test_pickle_round_trip(text, protocol):
    t = Topic.from_str(text)
    u = pickle.loads(pickle.dumps(t, protocol=protocol))
    assert u == t and str(u) == str(t) and type(u) is Topic


def test_state_layout():
    assert Topic.from_str("bybit|candle").__getstate__() == b"\x80\x03X\x0c\x00\x00\x00bybit|candle."
    text = "é|日?😀=1"
    encoded = text.encode()
    state = Topic.from_str(text).__getstate__()
    assert state == b"\x80\x03X" + len(encoded).to_bytes(4, "little") + encoded + b"."
    assert pickle.loads(state) == text


def test_getnewargs():
    assert Topic.__getnewargs__() == ("", "", {})
    assert Topic.from_str("x|e").__getnewargs__() == ("", "", {})


def test_unpickling_reparses_the_text_form():
    built = Topic("bybit", "candle", {"symbol": "BTC/USDT"})
    back = pickle.loads(pickle.dumps(built))
    assert back.query_params() == {"symbol": "BTCUSDT"}
    assert back != built
    with pytest.raises(Exception, match=r"^invalid symbol '\{symbol\}'$"):
        pickle.loads(pickle.dumps(Topic.from_str("binance|candle?symbol=ETH-BTC")))


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_setstate_accepts_the_hosts_pickles_of_a_str(protocol):
    t = Topic("", "", {})
    assert t.__setstate__(pickle.dumps("x|e?b=2&a=1", protocol=protocol)) is None
    assert str(t) == "x|e?a=1&b=2"


def test_setstate_failures_leave_the_topic_unchanged():
    t = Topic.from_str("x|e?a=1")

    with pytest.raises(TypeError, match=r"^argument 'state': .*'str'.*PyBytes"):
        t.__setstate__("x|y")
    assert str(t) == "x|e?a=1"

    with pytest.raises(Exception) as excinfo:
        t.__setstate__(pickle.dumps("nope"))
    assert type(excinfo.value) is Exception
    assert excinfo.value.args == (MISSING,)
    assert str(t) == "x|e?a=1"

    for bad in (b"", b"garbage", pickle.dumps(b"x|y"), pickle.dumps(("x|y",)), b"\x80\x03X\x05\x00\x00\x00x|y."):
        with pytest.raises(BaseException) as excinfo:
            t.__setstate__(bad)
        assert "expected success" in str(native_fault_raised(excinfo))
        assert str(t) == "x|e?a=1"


# ---- properties ------------------------------------------------------------------------------------

QUOTES = ["FDUSD", "USDTM", "USDCM", "USDT", "USDC", "USD", "fdusd", "usdt", "usdc", "usd"]
plain = st.text(st.characters(blacklist_characters="|?&=", blacklist_categories=("Cs",)), max_size=8)
symbol = st.builds(
    lambda base, sep, quote: base + sep + quote,
    st.text(st.sampled_from("ABCXYZabcxyz0123456789"), max_size=8),
    st.sampled_from(["", "-", "/", ":", "_"]),
    st.sampled_from(QUOTES),
)
provider = st.one_of(st.sampled_from(["bybit", "binance", "coinbase", "bybit-linear", "cryptoquant", "other"]),
                     plain)


@st.composite
def topic_texts(draw):
    prov = draw(provider)
    candle = draw(st.booleans())
    endpoint = "candle" if candle else draw(plain.filter(lambda e: e != "candle"))
    # "flow/" is rewritten once per parse for CryptoQuant: not a fixed point.
    if prov == "cryptoquant" and "flow/" in endpoint.replace("flows/", ""):
        endpoint = endpoint.replace("flow/", "flows/")
    params = draw(st.dictionaries(plain, plain, max_size=4))
    if candle:
        params["symbol"] = draw(symbol)
    query = "&".join(f"{k}={v}" for k, v in params.items())
    return f"{prov}|{endpoint}" + (f"?{query}" if params or draw(st.booleans()) else "")


@settings(max_examples=300, deadline=None)
@given(topic_texts())
def test_text_form_parses_back_to_an_equal_topic(text):
    t = Topic.from_str(text)
    u = Topic.from_str(str(t))
    assert u == t
    assert str(u) == str(t)
    assert hash(u) == hash(t)
    assert pickle.loads(pickle.dumps(t)) == t


@settings(max_examples=300, deadline=None)
@given(st.text(st.characters(blacklist_categories=("Cs",)), max_size=40))
def test_any_text_parses_or_fails_with_one_of_three_messages(text):
    try:
        t = Topic.from_str(text)
    except Exception as e:  # noqa: BLE001 - the type itself is under test
        assert type(e) is Exception
        assert e.args[0] in (MISSING, FORMAT, SYMBOL)
    else:
        assert text.count("|") == 1
        assert str(t).split("|")[0] == text.split("|")[0]
        repr(t)
