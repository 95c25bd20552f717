"""`pip wheel .` gives a wheel that installs into a fresh virtual environment and works
there, stubs and all, with nothing from the source tree or the build tree on the path."""

import os
import re
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The build tree that scripts/test.sh installs from. Building the wheel from it again
# costs a configure and an install, not a second compile of the project.
BUILD_DIR = ROOT / "build" / "py"


def cached_options(build_dir: Path) -> list[str]:
    """The project options of an existing build, passed again so that the wheel build
    does not reconfigure it into a different (and fully recompiled) tree."""
    cache = (build_dir / "CMakeCache.txt").read_text()
    options = []
    for name in ("QUILLVANE_TESTS", "QUILLVANE_WERROR"):
        m = re.search(rf"^{name}:BOOL=(\w+)$", cache, re.M)
        if m:
            options.append(f"-Ccmake.define.{name}={m.group(1)}")
    return options


def build_wheel(build_dir: Path, out: Path) -> Path:
    env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")  # the machine's cores are shared
    built = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--no-index",
         "-w", str(out), f"-Cbuild-dir={build_dir}", *cached_options(build_dir), str(ROOT)],
        capture_output=True, text=True, env=env, cwd=ROOT, timeout=1800,
    )
    assert built.returncode == 0, (built.stdout + built.stderr)[-6000:]
    wheels = list(out.glob("quillvane-2.4.0-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


SMOKE = textwrap.dedent(
    """
    import asyncio, datetime as dt, pathlib, pickle, sys
    import quillvane
    from quillvane import Symbol, Topic
    from quillvane.http import Client, Response
    from quillvane.websocket import Message, Request, Sender, conn, persist_conn, persist_conn_with

    assert pathlib.Path(quillvane.__file__).is_relative_to(sys.prefix), quillvane.__file__
    assert quillvane.__version__ == "2.4.0"
    assert sys.modules["quillvane.http"] is quillvane.http
    t = Topic.from_str("bybit|candle?symbol=BTC/USDT&interval=1m")
    assert str(t) == "bybit|candle?interval=1m&symbol=BTCUSDT" and t.interval() == dt.timedelta(minutes=1)
    assert pickle.loads(pickle.dumps(t)) == t
    assert Symbol("eth_usdc").split() == ("eth", "usdc")
    assert repr(Message.Binary(b"\\x00a\\n")) == str(Message.Binary(b"\\x00a\\n"))
    Request("ws://127.0.0.1:1/feed", headers={"x": "y"})

    # One real request to a loopback server: the native runtime, the HTTP transport
    # and the hand-back to the event loop all work from the installed wheel.
    import http.server, threading
    class Hello(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b'{"pong": true}'
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    async def fetch():
        return await Client().request("GET", f"http://127.0.0.1:{server.server_address[1]}/ping")
    r = asyncio.run(fetch())
    assert isinstance(r, Response) and (r.status, r.body, r.content_length) == (200, '{"pong": true}', 14), r
    server.shutdown()
    print("smoke ok")
    """
)


@pytest.mark.timeout(1800)  # a stale build tree makes the wheel build compile
def test_wheel_installs_into_a_fresh_venv(tmp_path: Path) -> None:
    if not (BUILD_DIR / "CMakeCache.txt").is_file():
        pytest.skip("no build tree at build/py; scripts/test.sh makes it")
    wheel = build_wheel(BUILD_DIR, tmp_path / "wheels")

    # A platform wheel with the extension as the package's __init__ and the stubs
    # beside it; nothing test-only goes in.
    assert re.fullmatch(r"quillvane-2\.4\.0-cp3\d+-cp3\d+-\w+\.whl", wheel.name), wheel.name
    names = set(zipfile.ZipFile(wheel).namelist())
    package = {n for n in names if not n.startswith("quillvane-2.4.0.dist-info/")}
    assert {"quillvane/__init__.pyi", "quillvane/http.pyi", "quillvane/websocket.pyi",
            "quillvane/py.typed"} < package
    extensions = [n for n in package if n.endswith(".so")]
    assert len(extensions) == 1 and re.fullmatch(r"quillvane/__init__\..+\.so", extensions[0]), package
    assert len(package) == 5, package

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    python = venv / "bin" / "python"
    clean_env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH", "PYTHONHOME")}
    clean_env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    installed = subprocess.run(
        [str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)],
        capture_output=True, text=True, env=clean_env, cwd=tmp_path, timeout=300,
    )
    assert installed.returncode == 0, installed.stdout + installed.stderr

    out = subprocess.run([str(python), "-c", SMOKE], capture_output=True, text=True,
                         env=clean_env, cwd=tmp_path, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "smoke ok", out.stdout + out.stderr

    # The installed package is typed (PEP 561): mypy finds its stubs through py.typed
    # in the fresh environment's site-packages, with no search path of its own.
    example = ROOT / "examples" / "typed_usage.py"
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-executable", str(python),
         "--cache-dir", str(tmp_path / "mypy-cache"), str(example)],
        capture_output=True, text=True, env=clean_env, cwd=tmp_path, timeout=600,
    )
    assert out.returncode == 0, out.stdout + out.stderr
