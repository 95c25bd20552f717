"""quillvane.http against real loopback peers."""

import asyncio
import gc
import inspect
import json
import resource

import pytest

import quillvane
from conftest_http import (  # noqa: F401  (fixtures)
    BOMB_DECODED,
    forward_proxy,
    http_server,
    raw_response,
    raw_server,
    request_error,
    sample_text,
    tls_server,
    zstd_bomb_frame,
)

Client = quillvane.http.Client
Response = quillvane.http.Response


# ---- the classes ------------------------------------------------------------------------------


def test_module_registers_client_then_response():
    assert quillvane.http.__all__ == ["Client", "Response"]
    assert Client.__name__ == "Client" and Response.__name__ == "Response"
    assert str(inspect.signature(Client)) == "()"
    assert str(inspect.signature(Client().request)) == "(method, url, headers=None, body=None)"


@pytest.mark.parametrize("args,kwargs", [((1,), {}), ((), {"x": 1})])
def test_client_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        Client(*args, **kwargs)


def test_response_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        Response()


def test_request_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        Client().request("GET", "http://127.0.0.1:9/")


# ---- statuses and the record -----------------------------------------------------------------------


@pytest.mark.parametrize("code,ok", [(200, True), (201, True), (204, True), (299, True), (300, False),
                                     (404, False), (418, False), (451, False)])
async def test_status_and_ok(http_server, code, ok):
    r = await Client().request("GET", http_server.url(f"/status/{code}"))
    assert isinstance(r, Response)
    assert (r.status, r.ok) == (code, ok)
    assert r.version == "HTTP/1.1"
    assert r.url == http_server.url(f"/status/{code}")
    assert http_server.rec.counts[f"/status/{code}"] == 1  # final answers are never retried


async def test_record_fields_and_read_only(http_server):
    r = await Client().request("GET", http_server.url("/status/200"))
    assert r.body == "status 200"
    assert r.content_length == len("status 200")
    assert r.headers["content-type"].startswith("text/plain")
    for name in ("ok", "status", "version", "content_length", "url", "headers", "body"):
        with pytest.raises(AttributeError):
            setattr(r, name, None)


async def test_headers_is_a_new_dict_on_every_read(http_server):
    r = await Client().request("GET", http_server.url("/status/200"))
    a, b = r.headers, r.headers
    assert a == b and a is not b
    a["x-added"] = "1"
    assert "x-added" not in r.headers


async def test_content_length_absent_for_chunked(http_server):
    r = await Client().request("GET", http_server.url("/chunked"))
    assert r.body == "part one, part two"
    assert r.content_length is None


async def test_last_value_of_a_repeated_header_wins(http_server):
    r = await Client().request("GET", http_server.url("/cookies"))
    assert r.headers["set-cookie"] == "b=2"


# ---- redirects and retries ------------------------------------------------------------------------------


async def test_three_redirects_report_the_last_url(http_server):
    r = await Client().request("GET", http_server.url("/redirect/3"))
    assert (r.status, r.body) == (200, "arrived")
    assert r.url == http_server.url("/redirect/0")


async def test_eleventh_redirect_fails(http_server):
    err = await request_error(http_server.url("/redirect/11"))
    assert str(err) == f"error following redirect for url ({http_server.url('/redirect/1')})"


async def test_unavailable_three_times_then_ok(http_server):
    loop = asyncio.get_running_loop()
    start = loop.time()
    r = await Client().request("GET", http_server.url("/flaky/a"))
    assert (r.status, r.body) == (200, "attempt 4")
    assert http_server.rec.counts["/flaky/a"] == 4
    assert loop.time() - start < 1 + 2 + 4 + 2  # three jittered waits below 1, 2 and 4 s


async def test_cancelling_during_a_retry_wait_sends_no_further_attempt(http_server):
    client = Client()
    # /status/503 stays unavailable: the call would keep retrying.
    task = asyncio.ensure_future(client.request("GET", http_server.url("/status/503")))
    await http_server.rec.wait_count("/status/503", 2)
    await asyncio.sleep(0.005)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.sleep(0.05)  # anything sent before the cancellation has arrived
    sent = http_server.rec.counts["/status/503"]
    await asyncio.sleep(4.2)  # longer than any wait that could follow
    assert http_server.rec.counts["/status/503"] == sent


async def test_dropping_the_client_does_not_stop_its_request(http_server):
    fut = Client().request("GET", http_server.url("/slow?s=0.3"))
    gc.collect()
    r = await fut
    assert r.body == "slow"


async def test_the_task_runs_without_being_awaited(http_server):
    fut = Client().request("GET", http_server.url("/slow?s=0.01"))
    await http_server.rec.wait_count("slow", 1)
    await fut


# ---- what is sent ------------------------------------------------------------------------------------------


async def test_default_headers(http_server):
    r = await Client().request("GET", http_server.url("/echo"))
    h = {k.lower(): v for k, v in json.loads(r.body)["headers"].items()}
    assert h["user-agent"] == "quillvane/0.1.0"
    assert h["accept"] == "*/*"
    assert h["accept-encoding"] == "zstd"


@pytest.mark.parametrize("headers", [{"user-agent": "bot/7"}, {"User-Agent": "bot/7"}])
async def test_callers_user_agent_wins(http_server, headers):
    r = await Client().request("GET", http_server.url("/echo"), headers)
    h = {k.lower(): v for k, v in json.loads(r.body)["headers"].items()}
    assert h["user-agent"] == "bot/7"


async def test_empty_headers_and_none_send_the_same_request(http_server):
    c = Client()
    a = json.loads((await c.request("GET", http_server.url("/echo"), {})).body)["headers"]
    b = json.loads((await c.request("GET", http_server.url("/echo"), None)).body)["headers"]
    assert a == b


async def test_body_is_sent_as_utf8(http_server):
    r = await Client().request("POST", http_server.url("/echo"), body="prix: 42 €")
    got = json.loads(r.body)
    assert got["method"] == "POST"
    assert got["body"] == "prix: 42 €"


@pytest.mark.parametrize(
    "headers,message",
    [
        ({"bad name": "v"}, "invalid HTTP header name"),
        ({"": "v"}, "invalid HTTP header name"),
        ({"x-ok": "line\nfeed"}, "failed to parse header value"),
        ({"x-ok": "nul\x00"}, "failed to parse header value"),
    ],
)
async def test_invalid_headers_fail_and_nothing_is_sent(http_server, headers, message):
    err = await request_error(http_server.url("/echo"), "GET", headers)
    assert str(err) == message
    assert http_server.rec.seen == []


async def test_lower_case_method_is_sent_as_the_literal_token(raw_server):
    server = await raw_server(lambda seen: raw_response(200, [], seen.method.encode()))
    c = Client()
    assert (await c.request("get", server.url())).body == "get"
    assert (await c.request("PURGE", server.url())).body == "PURGE"
    assert [s.method for s in server.seen] == ["get", "PURGE"]


@pytest.mark.parametrize("method", ["GE T", "", "GET\n", "ÄÖ"])
async def test_invalid_method(http_server, method):
    err = await request_error(http_server.url("/echo"), method)
    assert str(err) == "invalid HTTP method"
    assert http_server.rec.seen == []


@pytest.mark.parametrize(
    "url,message",
    [
        ("example.com/path", "relative URL without a base"),
        ("", "relative URL without a base"),
        ("http://127.0.0.1:70000/", "invalid port number"),
        ("http://[::1/", "invalid IPv6 address"),
        ("ftp://example.com/file", "builder error for url (ftp://example.com/file)"),
    ],
)
async def test_url_failures(url, message):
    err = await request_error(url)
    assert str(err) == message


@pytest.mark.parametrize(
    "kwargs,name",
    [
        ({"method": 1, "url": "http://x/"}, "method"),
        ({"method": "GET", "url": b"http://x/"}, "url"),
        ({"method": "GET", "url": "http://x/", "body": b"bytes"}, "body"),
        ({"method": "GET", "url": "http://x/", "headers": {"a": 1}}, "headers"),
        ({"method": "GET", "url": "http://x/", "headers": {1: "a"}}, "headers"),
        ({"method": "GET", "url": "http://x/", "headers": [("a", "b")]}, "headers"),
    ],
)
async def test_argument_types(kwargs, name):
    with pytest.raises(TypeError) as e:
        Client().request(**kwargs)
    assert str(e.value).startswith(f"argument '{name}': ")


async def test_arguments_by_position_and_keyword(http_server):
    c = Client()
    r1 = await c.request("POST", http_server.url("/echo"), {"x-a": "1"}, "b")
    r2 = await c.request(method="POST", url=http_server.url("/echo"), headers={"x-a": "1"}, body="b")
    assert json.loads(r1.body)["body"] == json.loads(r2.body)["body"] == "b"


# ---- bodies and their decoding -------------------------------------------------------------------------------


async def test_zstd_body_is_decoded_and_its_headers_removed(http_server):
    r = await Client().request("GET", http_server.url("/zstd"))
    assert r.body == "zstd body ✓"
    assert "content-encoding" not in r.headers and "content-length" not in r.headers
    assert r.content_length is None


async def test_zstd_with_length_zero_is_left_as_is(http_server):
    r = await Client().request("GET", http_server.url("/zstd-empty"))
    assert r.body == ""
    assert r.headers["content-encoding"] == "zstd" and r.headers["content-length"] == "0"
    assert r.content_length == 0


async def test_gzip_is_not_decoded(http_server):
    r = await Client().request("GET", http_server.url("/gzip"))
    assert r.headers["content-encoding"] == "gzip"
    assert r.body == "\x1f\ufffd\x08\x00"


async def test_broken_zstd_fails_with_the_decoding_message(raw_server):
    server = await raw_server(lambda seen: raw_response(200, [(b"content-encoding", b"zstd")], b"not zstd"))
    err = await request_error(server.url("/z"))
    assert str(err) == f"error decoding response body for url ({server.url('/z')})"


@pytest.mark.parametrize(
    "hexbody,content_type,text",
    [
        ("e9", "text/plain; charset=ISO-8859-1", "é"),
        ("636166c3a9", "text/plain; charset=utf-8", "café"),
        ("636166c3a9", "text/plain; charset=no-such-thing", "café"),
        ("636166e9", "text/plain", "caf\ufffd"),
        ("fffe6100e900", "text/plain; charset=utf-8", "aé"),
        ("feff006100e9", None, "aé"),
        ("efbbbf6869", "text/plain; charset=windows-1252", "hi"),
        ("82a0", "text/plain; charset=shift_jis", "あ"),
    ],
)
async def test_charsets_and_byte_order_marks(http_server, hexbody, content_type, text):
    query = f"/body?hex={hexbody}" + (f"&ct={content_type}" if content_type else "")
    r = await Client().request("GET", http_server.url(query))
    assert r.body == text


async def test_header_byte_above_0x7e_fails_the_capture(raw_server):
    server = await raw_server(lambda seen: raw_response(200, [(b"x-name", b"caf\xc3\xa9")], b"x"))
    err = await request_error(server.url())
    assert str(err) == "failed to convert header to a str"


# ---- proxies and TLS --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("var", ["HTTP_PROXY", "http_proxy", "ALL_PROXY"])
async def test_proxy_from_the_environment(forward_proxy, monkeypatch, var):
    for name in ("HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv(var, f"http://127.0.0.1:{forward_proxy.port}")
    r = await Client().request("GET", "http://upstream.invalid:8080/feed?x=1")
    assert json.loads(r.body) == {"via": "proxy"}
    assert [s.target for s in forward_proxy.seen] == ["http://upstream.invalid:8080/feed?x=1"]
    assert forward_proxy.seen[0].headers["host"] == "upstream.invalid:8080"


async def test_no_proxy_goes_direct(forward_proxy, http_server, monkeypatch):
    monkeypatch.setenv("HTTP_PROXY", f"http://127.0.0.1:{forward_proxy.port}")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    r = await Client().request("GET", http_server.url("/status/200"))
    assert r.body == "status 200"
    assert forward_proxy.seen == []


async def test_tls_server_outside_the_compiled_in_roots_fails(tls_server):
    err = await request_error(tls_server.url("/status/200"))
    assert str(err) == f"error sending request for url ({tls_server.url('/status/200')})"
    assert tls_server.rec.seen == []


async def test_tls_failure_carries_its_cause_as_a_note(tls_server):
    url = tls_server.url("/status/200")
    err = await request_error(url)
    assert str(err) == f"error sending request for url ({url})"
    notes = getattr(err, "__notes__", [])
    assert len(notes) == 1 and notes[0].startswith("caused by: ")
    assert "certificate" in notes[0]


# ---- hostile and awkward bodies -----------------------------------------------------------------

BLOCK = 131072  # zstd's output block, where decoded sizes used to be rejected


@pytest.mark.parametrize("blocks", [1, 2, 3, 4, 8])
@pytest.mark.parametrize("delta", [-1, 0, 1])
async def test_zstd_sizes_around_each_block_multiple(http_server, blocks, delta):
    n = blocks * BLOCK + delta
    r = await Client().request("GET", http_server.url(f"/zstd-size?n={n}"))
    assert len(r.body) == n
    assert r.body.encode() == sample_text(n)


async def test_zstd_bomb_fails_with_the_decoding_error(http_server):
    zstd_bomb_frame()  # made before measuring: it is the server's memory, not the client's
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    url = http_server.url("/zstd-bomb")
    err = await request_error(url)
    assert str(err) == f"error decoding response body for url ({url})"
    assert err.__notes__ == [f"caused by: decoded body is larger than {256 << 20} bytes"]
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
    # Decoding stops at the bound: the client held a small multiple of the bound
    # while it grew (its buffers double up to it), not the bomb's 1 GiB and the str
    # made of it (a 4 GiB bomb once peaked at 8 GB).
    assert grown < 3 * (256 << 20)
    assert http_server.rec.counts["zstd-bomb"] == 1  # not retried


async def test_endless_body_fails_with_the_body_error(http_server):
    url = http_server.url("/endless")
    err = await request_error(url)
    assert str(err) == f"request or response body error for url ({url})"
    assert err.__notes__ == [f"caused by: response body is larger than {256 << 20} bytes"]
    assert http_server.rec.counts["endless"] == 1
    # the client hung up: the server stops writing a little past the bound
    assert http_server.rec.streamed < (256 + 64) << 20
