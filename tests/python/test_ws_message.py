"""quillvane.websocket.Request and the Message family."""

import inspect

import pytest

from quillvane.websocket import Message, Request

VARIANTS = [
    (Message.Ping, "Message_Ping", "(payload=...)", ("payload",)),
    (Message.Pong, "Message_Pong", "(payload=...)", ("payload",)),
    (Message.Close, "Message_Close", "(code=None, reason=None)", ("code", "reason")),
    (Message.Binary, "Message_Binary", "(payload)", ("payload",)),
    (Message.Text, "Message_Text", "(payload)", ("payload",)),
]


@pytest.mark.parametrize("cls,name,sig,match", VARIANTS)
def test_variant_classes(cls, name, sig, match):
    assert cls.__name__ == name
    assert issubclass(cls, Message)
    assert cls.__text_signature__ == sig
    assert cls.__match_args__ == match
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_message_class_attributes_in_order_and_base_not_callable():
    names = [k for k in vars(Message) if k in {"Ping", "Pong", "Close", "Binary", "Text"}]
    assert names == ["Ping", "Pong", "Close", "Binary", "Text"]
    with pytest.raises(TypeError):
        Message()
    assert Request.__text_signature__ == "(url, headers=None)"
    assert str(inspect.signature(Request)) == "(url, headers=None)"


@pytest.mark.parametrize(
    "make,payload",
    [
        (lambda: Message.Ping(), b""),
        (lambda: Message.Pong(), b""),
        (lambda: Message.Ping([1, 2, 255]), b"\x01\x02\xff"),
        (lambda: Message.Pong(payload=bytearray(b"ab")), b"ab"),
        (lambda: Message.Binary((0, 97, 10)), b"\x00a\n"),
        (lambda: Message.Binary(payload=b"xyz"), b"xyz"),
    ],
)
def test_byte_payloads(make, payload):
    m = make()
    assert m.payload == payload and type(m.payload) is bytes
    if payload:
        assert m.payload is not m.payload  # a new object per read


def test_text_and_close_fields():
    assert Message.Text("héllo").payload == "héllo"
    c = Message.Close()
    assert c.code is None and c.reason is None
    c = Message.Close(1001, "")
    assert c.code == 1001 and c.reason == ""
    assert Message.Close(reason="x").code is None


@pytest.mark.parametrize(
    "m,text",
    [
        (Message.Binary(b"\x00a\n"), 'Binary(b"\\0a\\n")'),
        (Message.Binary(b'\t\r\\"\x7f\xff'), 'Binary(b"\\t\\r\\\\\\"\\x7f\\xff")'),
        (Message.Ping(b"abc"), 'Ping(b"abc")'),
        (Message.Pong(), 'Pong(b"")'),
        (Message.Text("hé"), 'Text(Utf8Bytes(b"h\\xc3\\xa9"))'),
        (Message.Close(), "Close(None)"),
        (Message.Close(1000), "Close(None)"),
        (Message.Close(reason="bye"), "Close(None)"),
        (Message.Close(1000, "bye"), 'Close(Some(CloseFrame { code: Normal, reason: Utf8Bytes(b"bye") }))'),
        (Message.Close(3001, ""), 'Close(Some(CloseFrame { code: Iana(3001), reason: Utf8Bytes(b"") }))'),
        (Message.Close(1016, "r"), 'Close(Some(CloseFrame { code: Reserved(1016), reason: Utf8Bytes(b"r") }))'),
        (Message.Close(4000, "r"), 'Close(Some(CloseFrame { code: Library(4000), reason: Utf8Bytes(b"r") }))'),
        (Message.Close(5000, "r"), 'Close(Some(CloseFrame { code: Bad(5000), reason: Utf8Bytes(b"r") }))'),
    ],
)
def test_rendering(m, text):
    assert repr(m) == text and str(m) == text


def test_no_value_equality_and_pattern_matching():
    a, b = Message.Text("x"), Message.Text("x")
    assert a != b and a == a
    match Message.Close(1000, "bye"):
        case Message.Close(code, reason):
            assert (code, reason) == (1000, "bye")
        case _:
            pytest.fail("no match")
    match Message.Text("t"):
        case Message.Binary(_):
            pytest.fail("wrong variant")
        case Message.Text(p):
            assert p == "t"


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda: Message.Binary("abc"), TypeError, "argument 'payload': 'str' object cannot be converted to a byte sequence"),
        (lambda: Message.Ping("abc"), TypeError, "argument 'payload': "),
        (lambda: Message.Binary(5), TypeError, "argument 'payload': "),
        (lambda: Message.Binary(None), TypeError, "argument 'payload': "),
        (lambda: Message.Binary([1, "a"]), TypeError, "argument 'payload': "),
        (lambda: Message.Binary([256]), OverflowError, ""),
        (lambda: Message.Binary([-1]), OverflowError, ""),
        (lambda: Message.Binary(), TypeError, ""),
        (lambda: Message.Text(b"x"), TypeError, "argument 'payload': "),
        (lambda: Message.Text(), TypeError, ""),
        (lambda: Message.Close("1000"), TypeError, "argument 'code': "),
        (lambda: Message.Close(65536), OverflowError, ""),
        (lambda: Message.Close(-1), OverflowError, ""),
        (lambda: Message.Close(1000, 5), TypeError, "argument 'reason': "),
        (lambda: Request(5), TypeError, "argument 'url': "),
        (lambda: Request(), TypeError, ""),
        (lambda: Request("ws://h/", {"a": 1}), TypeError, "argument 'headers': "),
        (lambda: Request("ws://h/", {1: "a"}), TypeError, "argument 'headers': "),
        (lambda: Request("ws://h/", [("a", "b")]), TypeError, "argument 'headers': "),
    ],
)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value).startswith(text)
    if exc is OverflowError:
        assert not str(info.value).startswith("argument")


@pytest.mark.parametrize(
    "url,reason",
    [
        ("", "empty string"),
        ("ws://exa mple.com/", "invalid uri character"),
        ("ws://example.com:99999/", "invalid port"),
        ("1ws://example.com", "invalid scheme"),
        ("/" + "a" * 65534, "uri too long"),
    ],
)
def test_request_uri_errors(url, reason):
    with pytest.raises(Exception) as info:
        Request(url)
    assert type(info.value) is Exception and str(info.value) == reason


def test_request_accepts_undialable_forms_and_has_no_attributes():
    for url in ["/just/a/path", "http://example.com/", "ws://h:1/x?y=1", "wss://h"]:
        r = Request(url, {"X-Key": "v"})
        with pytest.raises(AttributeError):
            r.url
        with pytest.raises(AttributeError):
            r.headers
    assert Request(url="ws://h/", headers=None) is not None
