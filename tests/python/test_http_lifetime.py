"""Client.aclose and `async with Client()`, against a real aiohttp server."""

import asyncio

import pytest
from aiohttp import web

from quillvane.http import Client


@pytest.fixture
async def slow_server():
    arrived = asyncio.Event()

    async def slow(request):
        arrived.set()
        await asyncio.sleep(0.5)
        return web.Response(text="late but whole")

    app = web.Application()
    app.router.add_get("/slow", slow)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    yield f"http://127.0.0.1:{port}", arrived
    await runner.cleanup()


async def test_closed_client_finishes_requests_in_flight_and_refuses_new_ones(slow_server):
    base, arrived = slow_server
    async with Client() as client:
        assert type(client) is Client
        in_flight = asyncio.ensure_future(client.request("GET", f"{base}/slow"))
        await asyncio.wait_for(arrived.wait(), 5)
    # Left the block while the request was in flight: it still completes.
    response = await in_flight
    assert (response.status, response.body) == (200, "late but whole")
    with pytest.raises(Exception, match="^Client is closed$"):
        await client.request("GET", f"{base}/slow")
    await client.aclose()  # again: harmless
