"""The typing stubs: shipped beside the extension, accepted by mypy --strict for real
programs, strict enough to reject wrong ones, and in step with the runtime module."""

import ast
import inspect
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
    names = ("typed_usage.py", "demo.py", "exchange_sim.py", "place_order.py", "topics.py")
    examples = [ROOT / "examples" / n for n in names]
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
    assert stub_all("http.pyi") == quillvane.http.__all__
    assert stub_all("websocket.pyi") == quillvane.websocket.__all__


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


# A type whose full name is the bare class name (the Message variants) may answer no
# __module__, which stubtest's lookup of a runtime value's own stub does not expect; that
# one lookup is skipped when it fails, and the variants are compared member by member below.
STUBTEST = textwrap.dedent(
    """
    import sys
    import mypy.stubtest as st

    lookup = st.get_mypy_type_of_runtime_value

    def tolerant(runtime, type_context=None):
        try:
            return lookup(runtime, type_context=type_context)
        except AttributeError:
            return None

    st.get_mypy_type_of_runtime_value = tolerant
    sys.argv = ["stubtest", "quillvane"]
    sys.exit(st.main())
    """
)


def test_stubs_match_the_runtime(stubs: Path, tmp_path: Path) -> None:
    # stubtest imports the runtime module and compares every name, signature (from the
    # text signatures), property and class flag with the stubs, both ways.
    env = dict(os.environ, MYPYPATH=str(stubs),
               PYTHONPATH=os.pathsep.join([str(PKG.parent), os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", STUBTEST], capture_output=True, text=True, env=env,
                         cwd=tmp_path, timeout=600)
    assert out.returncode == 0, out.stdout + out.stderr


def stub_classes(stub: str) -> dict[str, ast.ClassDef]:
    tree = ast.parse((PKG / stub).read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_signature(cls: ast.ClassDef, method: str) -> list[tuple[str, bool]]:
    """(name, has a default) of each parameter after self/cls."""
    for node in cls.body:
        if isinstance(node, ast.FunctionDef) and node.name == method:
            args = node.args.args[1:]
            defaults = [False] * (len(args) - len(node.args.defaults)) + [True] * len(node.args.defaults)
            return [(a.arg, d) for a, d in zip(args, defaults)]
    raise AssertionError(f"{cls.name}.{method} missing from the stub")


@pytest.mark.parametrize("variant", ["Ping", "Pong", "Close", "Binary", "Text"])
def test_message_variants_match_the_runtime(variant: str) -> None:
    runtime = getattr(quillvane.websocket.Message, variant)
    stub = stub_classes("websocket.pyi")[f"Message_{variant}"]
    assert runtime.__name__ == stub.name and runtime.__mro__[1] is quillvane.websocket.Message
    params = inspect.signature(runtime).parameters.values()
    assert [(p.name, p.default is not p.empty) for p in params] == stub_signature(stub, "__new__")
    properties = [n.name for n in stub.body if isinstance(n, ast.FunctionDef)
                  and any(getattr(d, "id", "") == "property" for d in n.decorator_list)]
    assert properties == [n for n in vars(runtime) if not n.startswith("_")]
    match_args = next(n.value for n in stub.body if isinstance(n, ast.Assign)
                      and n.targets[0].id == "__match_args__")  # type: ignore[attr-defined]
    assert ast.literal_eval(match_args) == runtime.__match_args__


async def test_iterator_classes_match_the_runtime() -> None:
    # The two iterator classes exist only as results of the connection functions.
    import datetime as dt

    import websockets

    async def quiet(ws) -> None:
        await ws.wait_closed()

    async def nothing(sender) -> None:
        return None

    ws = quillvane.websocket
    classes = stub_classes("websocket.pyi")
    async with websockets.serve(quiet, "127.0.0.1", 0) as server:
        url = f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}"
        every = dt.timedelta(seconds=30)
        got = [await ws.conn(ws.Request(url), every, nothing, nothing),
               await ws.persist_conn(ws.Request(url), every, nothing, nothing)]

        async def make_request():
            return ws.Request(url)

        got.append(await ws.persist_conn_with(make_request, every, nothing, nothing))
    expected = ["ConnIter", "PersistConnIter", "PersistConnIter"]
    for (sender, iterator), name in zip(got, expected):
        assert type(sender) is ws.Sender
        assert type(iterator).__name__ == name
        stub_methods = {n.name for n in classes[name].body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))}
        candidates = ("__aiter__", "__anext__", "next_batch", "send", "aclose", "__aenter__", "__aexit__",
                      "stats", "sender")
        runtime_methods = {n for n in candidates if hasattr(iterator, n)}
        common = {"__aiter__", "__anext__", "next_batch", "aclose", "__aenter__", "__aexit__", "stats"}
        assert stub_methods == runtime_methods == (common | {"sender"} if name == "PersistConnIter" else common)
        assert iterator.__aiter__() is iterator
        await iterator.aclose()


def test_check_only_classes_are_not_module_attributes() -> None:
    # The stubs declare these names for annotations only; at run time they are reached
    # through other objects, never as module attributes.
    ws = quillvane.websocket
    for name in ("Message_Ping", "Message_Pong", "Message_Close", "Message_Binary", "Message_Text",
                 "ConnIter", "PersistConnIter", "Stats"):
        assert not hasattr(ws, name)
        decorators = [getattr(d, "id", "") for d in stub_classes("websocket.pyi")[name].decorator_list]
        assert "type_check_only" in decorators, name
