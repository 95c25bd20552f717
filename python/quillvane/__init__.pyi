"""Market-data feed names, an async HTTP client and persistent async WebSocket
connections for asyncio trading bots, running on a native multi-threaded runtime."""

import datetime
from typing import final

from . import http as http
from . import websocket as websocket

__all__ = ["__version__", "http", "websocket", "Topic", "Symbol"]

__version__: str

@final
class Topic:
    """One data feed of one provider, written as ``provider|endpoint?key=value&...``.

    Topics are immutable values: equal topics hash alike in every process, and a topic
    pickles as its text form.
    """

    def __new__(cls, provider: str, endpoint: str, query_params: dict[str, str]) -> Topic:
        """Builds a topic from its parts as given: nothing is parsed or normalised."""
    @staticmethod
    def from_str(topic: str) -> Topic:
        """Parses the text form; raises ``Exception`` with the parse message on failure."""
    def provider(self) -> str: ...
    def endpoint(self) -> str:
        """The endpoint path, without the query string."""
    def endpoint_with_query_params(self) -> str: ...
    def query_params(self) -> dict[str, str]:
        """A new dict of the parameters, in key order."""
    def query_params_str(self) -> str: ...
    def interval(self) -> datetime.timedelta | None:
        """The feed's bar interval, or None when the provider's table does not know it."""
    def last_closed_time_relative(
        self, timestamp: datetime.datetime, is_collect: bool
    ) -> datetime.datetime | None:
        """Opening time (UTC) of the last bar closed at ``timestamp``, which must be in UTC."""
    def last_closed_time(self, is_collect: bool) -> datetime.datetime | None:
        """``last_closed_time_relative`` at the current real-time clock."""
    def delay_ms(self) -> int:
        """How long after a bar closes its data can be expected, in milliseconds."""
    def is_block(self) -> bool: ...
    def __copy__(self) -> Topic: ...
    def __deepcopy__(self, _memo: object) -> Topic: ...
    def __setstate__(self, state: bytes) -> None: ...
    @staticmethod
    def __getnewargs__() -> tuple[str, str, dict[str, str]]: ...
    def __getstate__(self) -> bytes: ...
    def __hash__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...

@final
class Symbol:
    """A traded instrument such as ``BTCUSDT``, ``BTC-USDT`` or ``eth_usdc`` (at most 23 bytes)."""

    def __new__(cls, symbol: str) -> Symbol: ...
    def split(self) -> tuple[str, str] | None:
        """(base, quote), or None when the text reads as neither a separated pair nor a
        known quote suffix."""
    def __copy__(self) -> Symbol: ...
    def __deepcopy__(self, _memo: object) -> Symbol: ...
    def __setstate__(self, state: bytes) -> None: ...
    @staticmethod
    def __getnewargs__() -> tuple[str]: ...
    def __getstate__(self) -> bytes: ...
    def __hash__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
