"""The typing stubs: shipped beside the extension, accepted by mypy --strict for real
programs, strict enough to reject wrong ones, and in step with the runtime module."""

import ast
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quillvane

ROOT = Path(__file__).resolve().parents[2]
PKG = Path(quillvane.__file__).resolve().parent
STUB_FILES = ["__init__.pyi", "http.pyi", "websocket.pyi", "py.typed"]


@pytest.fixture
def stubs(tmp_path: Path) -> Path:
    """A search path holding only the stubs that sit beside the imported extension, so
    that mypy sees exactly what an installed package gives an editor."""
    missing = [n for n in STUB_FILES if not (PKG / n).is_file()]
    assert not missing, f"not shipped beside {quillvane.__file__}: {missing}"
    target = tmp_path / "stubs" / "quillvane"
    target.mkdir(parents=True)
    for name in STUB_FILES:
        shutil.copy(PKG / name, target / name)
    return target.parent


def run_mypy(stubs: Path, tmp_path: Path, *files: Path) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, MYPYPATH=str(stubs))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--hide-error-context",
         "--cache-dir", str(tmp_path / "mypy-cache"), *map(str, files)],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600,
    )


def test_examples_pass_mypy_strict(stubs: Path, tmp_path: Path) -> None:
    examples = [ROOT / "examples" / n for n in ("typed_usage.py", "demo.py", "exchange_sim.py", "place_order.py")]
    out = run_mypy(stubs, tmp_path, *examples)
    assert out.returncode == 0, out.stdout + out.stderr


def stub_all(stub: str) -> list[str]:
    tree = ast.parse((PKG / stub).read_text())
    for node in tree.body:
        if isinstance(node, ast.Assign) and [getattr(t, "id", "") for t in node.targets] == ["__all__"]:
            return list(ast.literal_eval(node.value))
    raise AssertionError(f"{stub} has no __all__")


def test_stub_all_lists_match_the_runtime() -> None:
    assert stub_all("__init__.pyi") == quillvane.__all__
    for stub, module in (("http.pyi", quillvane.http), ("websocket.pyi", quillvane.websocket)):
        if hasattr(module, "__all__"):
            assert stub_all(stub) == module.__all__


def test_typed_usage_uses_every_public_name() -> None:
    source = (ROOT / "examples" / "typed_usage.py").read_text()
    names = [n for stub in ("__init__.pyi", "http.pyi", "websocket.pyi") for n in stub_all(stub)]
    names += ["Ping", "Pong", "Close", "Binary", "Text"]
    assert [n for n in names if n not in source] == []


# Each line is wrong in a way the stubs must catch; an `Any` anywhere would let it pass.
WRONG_USES = {
    "topic_from_bytes": 'Topic.from_str(b"bybit|candle")',
    "topic_params_not_str": 'Topic("x", "e", {"a": 1})',
    "interval_is_optional": 'Topic.from_str("x|e").interval().total_seconds()',
    "is_collect_not_bool": 'Topic.from_str("x|e").last_closed_time(None)',
    "split_is_optional": 'Symbol("BTCUSDT").split()[0]',
    "symbol_not_str": "Symbol(7)",
    "client_takes_nothing": 'Client("http://x")',
    "request_body_not_bytes": 'Client().request("POST", "http://x", body=b"{}")',
    "status_is_int": 'x: str = response.status',
    "binary_not_str": 'Message.Binary("abc")',
    "text_payload_is_str": 'y: bytes = Message.Text("a").payload',
    "close_code_optional": 'z: int = Message.Close().code',
    "send_needs_message": 'sender.send("hello")',
    "interval_not_number": 'conn(Request("ws://x"), 5, cb, cb)',
    "make_request_not_request": 'persist_conn_with(Request("ws://x"), dt.timedelta(1), cb, cb)',
    "callback_takes_sender": "persist_conn(Request('ws://x'), dt.timedelta(1), no_arg, cb)",
    "version_is_str": "v: int = quillvane.__version__",
}


def test_stubs_reject_wrong_uses(stubs: Path, tmp_path: Path) -> None:
    header = textwrap.dedent(
        """\
        import datetime as dt
        import quillvane
        from quillvane import Symbol, Topic
        from quillvane.http import Client, Response
        from quillvane.websocket import Message, Request, Sender, conn, persist_conn, persist_conn_with

        async def cb(sender: Sender) -> None: ...
        async def no_arg() -> None: ...

        def wrong(response: Response, sender: Sender) -> None:
        """
    )
    lines = header.splitlines()
    first = len(lines) + 1
    lines += [f"    {code}  # {name}" for name, code in WRONG_USES.items()]
    program = tmp_path / "wrong.py"
    program.write_text("\n".join(lines) + "\n")
    out = run_mypy(stubs, tmp_path, program)
    flagged = {int(m) for m in re.findall(r"wrong\.py:(\d+): error:", out.stdout)}
    missed = [name for i, name in enumerate(WRONG_USES) if first + i not in flagged]
    assert missed == [], out.stdout
    assert first - 1 not in flagged and min(flagged) >= first, out.stdout  # the header itself is clean


def require_network_classes() -> None:
    # The HTTP and WebSocket classes are still being written; until they are in the
    # build there is no runtime surface to hold those stubs against.
    if not hasattr(quillvane.http, "Client") or not hasattr(quillvane.websocket, "Message"):
        pytest.skip("the HTTP and WebSocket classes are not in this build yet")


def test_stubs_match_the_runtime(stubs: Path, tmp_path: Path) -> None:
    require_network_classes()
    # stubtest imports the runtime module and compares every name, signature (from the
    # text signatures), property and class flag with the stubs, both ways.
    env = dict(os.environ, MYPYPATH=str(stubs),
               PYTHONPATH=os.pathsep.join([str(PKG.parent), os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "quillvane"],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600,
    )
    assert out.returncode == 0, out.stdout + out.stderr


def test_check_only_classes_are_what_the_runtime_returns() -> None:
    # The stubs declare these names for annotations only; at run time they are reached
    # through other objects, never as module attributes.
    require_network_classes()
    ws = quillvane.websocket
    for name in ("Ping", "Pong", "Close", "Binary", "Text"):
        assert getattr(ws.Message, name).__name__ == f"Message_{name}"
        assert not hasattr(ws, f"Message_{name}")
    for name in ("ConnIter", "PersistConnIter"):
        assert not hasattr(ws, name)
    websocket_stub = (PKG / "websocket.pyi").read_text()
    for name in ("Message_Ping", "Message_Pong", "Message_Close", "Message_Binary", "Message_Text",
                 "ConnIter", "PersistConnIter"):
        assert f"@type_check_only\nclass {name}(" in websocket_stub or \
            f"@type_check_only\nclass {name}:" in websocket_stub, name
