import asyncio
from typing import final

__all__ = ["Client", "Response"]

@final
class Client:
    """An HTTP client with its own connection pool.

    Every request is retried, whatever its method (POST included), on 5xx, 408 and 429
    answers and on connection failures, with exponential backoff (1 s to 10 s, full
    jitter, at most 32 retries within 300 s). Make non-idempotent requests safe with the
    server's idempotency key (for example an exchange's client order id).
    """

    def __new__(cls) -> Client: ...
    def request(
        self,
        method: str,
        url: str,
        headers: dict[str, str] | None = None,
        body: str | None = None,
    ) -> asyncio.Future[Response]:
        """Starts the request at once and returns a future of its ``Response``.

        Any HTTP status completes the future; transport failures raise ``Exception``.
        After ``aclose()`` it fails with ``Exception("Client is closed")``.
        """
    def aclose(self) -> asyncio.Future[None]:
        """Drops the connection pool; requests in flight still finish. Idempotent."""
    async def __aenter__(self) -> Client: ...
    async def __aexit__(self, *exc_info: object) -> None:
        """``aclose()``."""

@final
class Response:
    """The answer to a request, as plain read-only values."""

    @property
    def ok(self) -> bool:
        """True when ``status`` is from 200 to 299."""
    @property
    def status(self) -> int: ...
    @property
    def version(self) -> str:
        """``"HTTP/1.1"``, ``"HTTP/2.0"`` and so on."""
    @property
    def content_length(self) -> int | None: ...
    @property
    def url(self) -> str:
        """The final URL, after redirects."""
    @property
    def headers(self) -> dict[str, str]:
        """Lower-case header names to values; a new dict on every read."""
    @property
    def body(self) -> str:
        """The whole body, decompressed and decoded to text."""
