import copy
import inspect
import pickle

import pytest

import quillvane
from quillvane import Symbol


@pytest.mark.parametrize(
    "text, expected",
    [
        ("BTC/USDT", ("BTC", "USDT")),
        ("BTC:USDT", ("BTC", "USDT")),
        ("BTC_USDT", ("BTC", "USDT")),
        ("BTC-USDT", ("BTC", "USDT")),
        ("BTC_USDT-PERP", ("BTC", "USDT-PERP")),
        ("-USDT", ("", "USDT")),
        ("BTC-", ("BTC", "")),
        ("USD", ("", "USD")),
        ("XUSD", ("X", "USD")),
        ("BTCFDUSD", ("BTC", "FDUSD")),
        ("FDUSD", ("", "FDUSD")),
        ("ethusdcm", ("eth", "usdcm")),
        ("BTCUSDTM", ("BTC", "USDTM")),
        ("US", None),
        ("EUR", None),
        ("BTCEUR", None),
        ("BTCUsdt", None),
        ("", None),
        ("BTCé", None),
    ],
)
def test_split(text, expected):
    assert Symbol(text).split() == expected


def test_text_is_kept_and_cut_to_23_bytes():
    assert str(Symbol("eth_usdc")) == "eth_usdc"
    assert repr(Symbol("BTCUSDT")) == "BTCUSDT"
    long = Symbol("A" * 30)
    assert str(long) == "A" * 23
    # A character that would straddle the cut is dropped whole.
    assert str(Symbol("a" * 22 + "é")) == "a" * 22
    assert str(Symbol("")) == ""


def test_hash_is_the_code_point_sum():
    assert hash(Symbol("")) == 0
    assert hash(Symbol("AB")) == 131 == hash(Symbol("BA"))
    assert hash(Symbol("BTCUSDT")) == sum(map(ord, "BTCUSDT"))
    assert hash(Symbol("é€")) == ord("é") + ord("€")


def test_equality_and_ordering():
    a, b = Symbol("BTCUSDT"), Symbol("BTCUSDT")
    assert a == b and not (a != b)
    assert Symbol("BTCUSDT") != Symbol("btcusdt")
    assert Symbol("BTCUSDT") != "BTCUSDT"
    assert not (Symbol("BTCUSDT") == "BTCUSDT")
    with pytest.raises(TypeError):
        _ = a < b
    with pytest.raises(TypeError):
        _ = a >= b
    assert len({a, b, Symbol("USDTBTC")}) == 2


@pytest.mark.parametrize("text", ["BTCUSDT", "", "eth_usdc", "é€😀", "A" * 23])
# Protocols 0 and 1 cannot pickle any extension class with its own constructor.
@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(text, protocol):
    s = Symbol(text)
    back = pickle.loads(pickle.dumps(s, protocol=protocol))
    assert back == s and type(back) is Symbol


def test_state_layout():
    assert Symbol("BTCUSDT").__getstate__() == b"\x80\x03X\x07\x00\x00\x00BTCUSDT."
    assert Symbol("").__getstate__() == b"\x80\x03X\x00\x00\x00\x00."
    assert Symbol.__getnewargs__() == ("",)
    assert Symbol("x").__getnewargs__() == ("",)


@pytest.mark.parametrize("protocol", range(6))
def test_setstate_accepts_the_hosts_pickles_of_a_str(protocol):
    s = Symbol("x")
    assert s.__setstate__(pickle.dumps("ETH-USDC", protocol=protocol)) is None
    assert s == Symbol("ETH-USDC")


def test_setstate_cuts_like_the_constructor():
    s = Symbol("x")
    s.__setstate__(pickle.dumps("B" * 40))
    assert str(s) == "B" * 23


def test_setstate_failures_leave_the_symbol_unchanged():
    s = Symbol("BTCUSDT")
    with pytest.raises(TypeError, match=r"^argument 'state': 'str' object cannot be converted to 'PyBytes'$"):
        s.__setstate__("BTCUSDT")
    for junk in [b"", b"junk", pickle.dumps(1), pickle.dumps(["a"]), pickle.dumps(b"bytes"), pickle.dumps("a") + b"x"]:
        with pytest.raises(BaseException) as info:
            s.__setstate__(junk)
        assert type(info.value).__name__ == "NativeFault"
        assert not isinstance(info.value, Exception)
        assert "expected success" in str(info.value)
    assert s == Symbol("BTCUSDT")


def test_copies_are_equal_and_distinct():
    s = Symbol("BTCUSDT")
    for c in (copy.copy(s), copy.deepcopy(s), s.__copy__(), s.__deepcopy__({})):
        assert c == s and c is not s and type(c) is Symbol


def test_construction_errors():
    with pytest.raises(TypeError, match=r"^argument 'symbol': 'int' object cannot be converted to 'PyString'$"):
        Symbol(1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'symbol'"):
        Symbol()
    with pytest.raises(TypeError):
        Symbol("a", "b")
    assert Symbol(symbol="BTCUSDT") == Symbol("BTCUSDT")


def test_class_surface():
    assert Symbol.__module__ == "quillvane"
    assert Symbol.__qualname__ == "Symbol"
    assert str(inspect.signature(Symbol)) == "(symbol)"
    assert [m for m in ("split", "__copy__", "__deepcopy__", "__setstate__", "__getnewargs__", "__getstate__")
            if m in Symbol.__dict__] == ["split", "__copy__", "__deepcopy__", "__setstate__", "__getnewargs__", "__getstate__"]
    assert Symbol.__copy__.__doc__ == "Used by copy.copy"
    assert Symbol.__deepcopy__.__doc__ == "Used by copy.deepcopy"
    assert Symbol.__setstate__.__doc__ == "Used by pickle.load / pickle.loads"
    assert Symbol.__getnewargs__.__doc__ == "Required by pickle.load / pickle.loads"
    assert Symbol.__getstate__.__doc__ == "Used by pickle.dump / pickle.dumps"
    assert Symbol.split.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        type("Sub", (Symbol,), {})
    with pytest.raises(AttributeError):
        Symbol("x").text = "y"
    assert quillvane.Symbol is Symbol
