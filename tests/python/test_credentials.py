"""A password in a URL never reaches a log line or an error text; the request keeps it."""

import asyncio
import datetime
import logging

import pytest

from conftest_http import http_server, request_error, tls_server  # noqa: F401  (fixtures)
from conftest_ws import eventually, log_lines, noop, ws_server  # noqa: F401  (fixtures)
from quillvane.http import Client
from quillvane.websocket import Request, conn, persist_conn

HOUR = datetime.timedelta(hours=1)


def with_userinfo(url, userinfo):
    scheme, rest = url.split("://", 1)
    return f"{scheme}://{userinfo}@{rest}"


async def test_websocket_log_lines_hide_the_password(ws_server, caplog):
    async def close_at_once(ws):
        await ws.close()

    served = await ws_server(close_at_once)
    url = with_userinfo(served.url, "trader:s3cret")
    shown = with_userinfo(served.url, "trader:***")
    _, it = await persist_conn(Request(url), HOUR, noop, noop)
    pending = asyncio.ensure_future(it.__anext__())
    assert await eventually(lambda: f"Reconnected to {shown}..." in log_lines(caplog, logging.WARNING), 5)
    pending.cancel()
    assert ("quillvane_websocket", logging.INFO, f"Connecting to {shown}...") in caplog.record_tuples
    assert f"Reconnecting to {shown}..." in log_lines(caplog, logging.WARNING)
    assert not [r.getMessage() for r in caplog.records if "s3cret" in r.getMessage()]


async def test_websocket_user_without_password_is_shown_as_given(ws_server, caplog):
    served = await ws_server(noop)
    url = with_userinfo(served.url, "trader")
    await conn(Request(url), HOUR, noop, noop)
    assert ("quillvane_websocket", logging.INFO, f"Connecting to {url}...") in caplog.record_tuples


@pytest.mark.parametrize(
    "url,text",
    [
        ("ftp://user:s3cret@example.com/file", "builder error for url (ftp://user:***@example.com/file)"),
        ("ftp://user@example.com/file", "builder error for url (ftp://user@example.com/file)"),
    ],
)
async def test_http_error_texts_hide_the_password(url, text):
    err = await request_error(url)
    assert str(err) == text


async def test_http_error_sending_request_hides_the_password(tls_server):
    # The test CA is not among the client's roots: certificate verification fails.
    url = with_userinfo(tls_server.url("/status/200"), "user:s3cret")
    err = await request_error(url)
    assert str(err) == f"error sending request for url ({with_userinfo(tls_server.url('/status/200'), 'user:***')})"


async def test_http_response_url_keeps_the_callers_url(http_server):
    url = with_userinfo(http_server.url("/status/200"), "user:s3cret")
    r = await Client().request("GET", url)
    assert r.url == url
