import asyncio
import datetime
from collections.abc import Awaitable, Callable, Sequence
from typing import TypeAlias, final, type_check_only

__all__ = ["Message", "Sender", "Request", "conn", "persist_conn", "persist_conn_with"]

@final
class Request:
    """What to dial: a ws:// or wss:// URI plus extra handshake headers."""

    def __new__(cls, url: str, headers: dict[str, str] | None = None) -> Request: ...

class Message:
    """A WebSocket message: an instance of exactly one of the variant classes below."""

    Ping = Message_Ping
    Pong = Message_Pong
    Close = Message_Close
    Binary = Message_Binary
    Text = Message_Text

# The variant classes are reached as class attributes of Message (Message.Ping ...);
# they are not attributes of this module.
@final
@type_check_only
class Message_Ping(Message):
    __match_args__ = ("payload",)
    def __new__(cls, payload: Sequence[int] = ...) -> Message_Ping: ...
    @property
    def payload(self) -> bytes: ...

@final
@type_check_only
class Message_Pong(Message):
    __match_args__ = ("payload",)
    def __new__(cls, payload: Sequence[int] = ...) -> Message_Pong: ...
    @property
    def payload(self) -> bytes: ...

@final
@type_check_only
class Message_Close(Message):
    __match_args__ = ("code", "reason")
    def __new__(cls, code: int | None = None, reason: str | None = None) -> Message_Close: ...
    @property
    def code(self) -> int | None: ...
    @property
    def reason(self) -> str | None: ...

@final
@type_check_only
class Message_Binary(Message):
    __match_args__ = ("payload",)
    def __new__(cls, payload: Sequence[int]) -> Message_Binary: ...
    @property
    def payload(self) -> bytes: ...

@final
@type_check_only
class Message_Text(Message):
    __match_args__ = ("payload",)
    def __new__(cls, payload: str) -> Message_Text: ...
    @property
    def payload(self) -> str: ...

@final
class Sender:
    """The send side of one connection's outgoing queue (capacity 100)."""

    def send(self, message: Message) -> asyncio.Future[None]:
        """Queues ``message``; the future completes once it is in the queue."""

# The `stats` of an iterator; not an attribute of this module.
@final
@type_check_only
class Stats:
    """A read-only live view of a connection's figures. Each read costs at most one
    clock read and is never more than one message behind."""

    @property
    def messages(self) -> int:
        """Messages received, control frames (ping, pong, close) included."""
    @property
    def bytes(self) -> int:
        """Payload bytes received."""
    @property
    def reconnects(self) -> int:
        """Successful reconnects (always 0 for ``ConnIter``)."""
    @property
    def seconds_since_last_message(self) -> float | None:
        """Monotonic seconds since the last message arrived; ``None`` before the first."""
    @property
    def seconds_connected(self) -> float | None:
        """Seconds since the current connection was established; ``None`` while none is up."""
    @property
    def connected(self) -> bool: ...

# Returned by conn(); not an attribute of this module.
@final
@type_check_only
class ConnIter:
    def __aiter__(self) -> ConnIter: ...
    def __anext__(self) -> asyncio.Future[Message]:
        """The next received message; raises ``Exception("Connection closed")`` at the end."""
    def next_batch(self, /, max_messages: int = 1024) -> asyncio.Future[list[Message]]:
        """1 to ``max_messages`` messages: every one already buffered, or else the next
        to arrive. Ends like ``__anext__``; ``ValueError`` at the call when
        ``max_messages`` is below 1."""
    def aclose(self) -> asyncio.Future[None]:
        """Sends a Close (code 1000), waits up to 5 s for the server's answer, then
        closes the socket. Waiting requests end with ``Exception("Connection closed")``,
        later sends with ``"send failed because receiver is gone"``. Idempotent."""
    async def __aenter__(self) -> ConnIter: ...
    async def __aexit__(self, *exc_info: object) -> None:
        """``aclose()``."""
    @property
    def stats(self) -> Stats: ...

# Returned by persist_conn() and persist_conn_with(); not an attribute of this module.
@final
@type_check_only
class PersistConnIter:
    def __aiter__(self) -> PersistConnIter: ...
    def __anext__(self) -> asyncio.Future[Message]:
        """The next received message, across reconnects; never ends."""
    def next_batch(self, /, max_messages: int = 1024) -> asyncio.Future[list[Message]]:
        """1 to ``max_messages`` messages, as for ``ConnIter.next_batch``; stays pending
        across a reconnect. ``ValueError`` at the call when ``max_messages`` is below 1."""
    def aclose(self) -> asyncio.Future[None]:
        """Sends a Close (code 1000), waits up to 5 s for the server's answer, then
        closes the socket; no reconnect follows. Waiting requests end with ``Exception("Connection closed")``,
        later sends with ``"send failed because receiver is gone"``. Idempotent."""
    async def __aenter__(self) -> PersistConnIter: ...
    async def __aexit__(self, *exc_info: object) -> None:
        """``aclose()``."""
    @property
    def stats(self) -> Stats: ...
    @property
    def sender(self) -> Sender:
        """The Sender of the current connection: after a reconnect, the new one's.
        (The Sender returned with the iterator stays bound to the first connection.)"""

# on_connected and on_heartbeat: called with a new Sender, their awaitable's value is ignored.
_OnSender: TypeAlias = Callable[[Sender], Awaitable[object]]

def conn(
    request: Request,
    heartbeat_interval: datetime.timedelta,
    on_connected: _OnSender,
    on_heartbeat: _OnSender,
) -> asyncio.Future[tuple[Sender, ConnIter]]:
    """Opens one connection; iteration ends with ``Exception("Connection closed")``."""

def persist_conn(
    request: Request,
    heartbeat_interval: datetime.timedelta,
    on_connected: _OnSender,
    on_heartbeat: _OnSender,
) -> asyncio.Future[tuple[Sender, PersistConnIter]]:
    """Opens a connection that reconnects after every close, error or 45 s of silence."""

def persist_conn_with(
    make_request: Callable[[], Awaitable[Request]],
    heartbeat_interval: datetime.timedelta,
    on_connected: _OnSender,
    on_heartbeat: _OnSender,
) -> asyncio.Future[tuple[Sender, PersistConnIter]]:
    """Like [`persist_conn`], but takes an async callable returning the `Request` to
    dial, invoked once per connect attempt (initial and every reconnect).

    This is what lets a Python stream whose URL carries an expiring credential —
    a Binance user-data `listenKey`, say — recover from an outage long enough to
    have killed that credential, instead of reconnecting forever to a dead URL.
    """
