"""`pip wheel .` gives a wheel that installs into a fresh virtual environment and works
there, stubs and all, with nothing from the source tree or the build tree on the path.
The wheel that scripts/wheel.sh repairs also works with none of the build machine's
libraries: everything it links beyond the manylinux base comes from inside it."""

import glob
import json
import os
import re
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The build tree that scripts/test.sh installs from for this interpreter. Building the
# wheel from it again costs a configure and an install, not a second compile.
BUILD_DIR = ROOT / os.environ.get("QV_BUILD_DIR", "build/py")

# What a manylinux wheel may take from the system: the policy's base libraries that
# this module's dependencies use (glibc's parts, the C++ runtime, zlib), the loader.
SYSTEM_LIBS = {"libc.so.6", "libm.so.6", "libmvec.so.1", "libpthread.so.0", "libdl.so.2", "librt.so.1",
               "libresolv.so.2", "libanl.so.1", "libnsl.so.1", "libutil.so.1", "libz.so.1",
               "libstdc++.so.6", "libgcc_s.so.1", "libatomic.so.1",
               "ld-linux-x86-64.so.2", "linux-vdso.so.1"}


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
         "-w", str(out), f"-Cbuild-dir={build_dir}", "-Cbuild.targets=quillvane",
         *cached_options(build_dir), str(ROOT)],
        capture_output=True, text=True, env=env, cwd=ROOT, timeout=1800,
    )
    assert built.returncode == 0, (built.stdout + built.stderr)[-6000:]
    wheels = list(out.glob("quillvane-2.4.0-*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


SMOKE = textwrap.dedent(
    """
    import json, sys
    def mapped():
        with open("/proc/self/maps") as f:
            return {line.split()[-1] for line in f if ".so" in line.rsplit("/", 1)[-1]}
    before = mapped()
    import quillvane
    # The shared objects that importing the module brought in, for the caller to judge.
    print(json.dumps(sorted(mapped() - before)))

    import asyncio, datetime as dt, pathlib, pickle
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

    # A WebSocket round trip with the echo server whose URL the caller passes.
    async def echo(url):
        async def nothing(sender):
            return None
        sender, messages = await conn(Request(url), dt.timedelta(seconds=30), nothing, nothing)
        await sender.send(Message.Text("wheel echo"))
        async for m in messages:
            await sender.send(Message.Close(1000, "done"))
            return m
    m = asyncio.run(asyncio.wait_for(echo(sys.argv[1]), 30))
    assert isinstance(m, Message.Text) and m.payload == "wheel echo", m
    print("smoke ok")
    """
)

ECHO_SERVER = textwrap.dedent(
    """
    import asyncio, sys
    from websockets.asyncio.server import serve

    async def echo(ws):
        async for m in ws:
            await ws.send(m)

    async def main():
        async with serve(echo, "127.0.0.1", 0) as server:
            print(server.sockets[0].getsockname()[1], flush=True)
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

    asyncio.run(main())
    """
)


@pytest.fixture
def ws_echo_url():
    """A websockets echo server on loopback, in its own process (the fresh venv under
    test has no websockets package); it stops when its stdin closes."""
    proc = subprocess.Popen([sys.executable, "-c", ECHO_SERVER], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        yield f"ws://127.0.0.1:{port}/echo"
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def clean_env() -> dict[str, str]:
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "MYPYPATH", "PYTHONHOME", "LD_LIBRARY_PATH", "LD_PRELOAD")}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def run_smoke(python: Path, url: str, cwd: Path) -> list[str]:
    """Runs the smoke test; returns the shared objects the import mapped."""
    out = subprocess.run([str(python), "-c", SMOKE, url], capture_output=True, text=True,
                         env=clean_env(), cwd=cwd, timeout=120)
    lines = out.stdout.strip().splitlines()
    assert out.returncode == 0 and lines[-1:] == ["smoke ok"], out.stdout + out.stderr
    return json.loads(lines[0])


@pytest.mark.timeout(1800)  # a stale build tree makes the wheel build compile
def test_wheel_installs_into_a_fresh_venv(tmp_path: Path, ws_echo_url: str) -> None:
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
    install(python, wheel, tmp_path)
    run_smoke(python, ws_echo_url, tmp_path)

    # The installed package is typed (PEP 561): mypy finds its stubs through py.typed
    # in the fresh environment's site-packages, with no search path of its own.
    example = ROOT / "examples" / "typed_usage.py"
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-executable", str(python),
         "--cache-dir", str(tmp_path / "mypy-cache"), str(example)],
        capture_output=True, text=True, env=clean_env(), cwd=tmp_path, timeout=600,
    )
    assert out.returncode == 0, out.stdout + out.stderr


def install(python: Path, wheel: Path, cwd: Path) -> None:
    installed = subprocess.run(
        [str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)],
        capture_output=True, text=True, env=clean_env(), cwd=cwd, timeout=300,
    )
    assert installed.returncode == 0, installed.stdout + installed.stderr


def other_interpreter() -> Path | None:
    """A CPython of this version other than the one running the tests (and so other
    than the build venv's): another installation, not a venv of the same one."""
    v = f"{sys.version_info[0]}.{sys.version_info[1]}"
    ours = Path(sys.base_prefix).resolve()
    pyenv = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv"))
    candidates = [f"/usr/bin/python{v}", f"/usr/local/bin/python{v}",
                  *sorted(glob.glob(f"{pyenv}/versions/{v}.*/bin/python{v}"))]
    for c in candidates:
        if not os.access(c, os.X_OK):
            continue
        probe = subprocess.run([c, "-c", "import sys, venv; print(sys.base_prefix)"],
                               capture_output=True, text=True, timeout=60)
        if probe.returncode == 0 and Path(probe.stdout.strip()).resolve() != ours:
            return Path(c)
    return None


def ldd(path: Path) -> dict[str, str]:
    """Each needed library of `path` and where the loader finds it ("not found" if not)."""
    out = subprocess.run(["ldd", str(path)], capture_output=True, text=True, timeout=60,
                         env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
    assert out.returncode == 0, out.stdout + out.stderr
    found = {}
    for line in out.stdout.splitlines():
        m = re.match(r"\s*(\S+)\s+=>\s+(.+?)(?:\s+\(0x[0-9a-f]+\))?$", line)
        if m:
            found[m.group(1)] = m.group(2)
        elif m := re.match(r"\s*(\S+)\s+\(0x[0-9a-f]+\)$", line):
            found[Path(m.group(1)).name] = m.group(1)
    return found


@pytest.mark.timeout(600)
def test_repaired_wheel_is_self_contained(tmp_path: Path, ws_echo_url: str) -> None:
    wheel_path = os.environ.get("QV_REPAIRED_WHEEL")
    if not wheel_path:
        pytest.skip("checks the wheel that scripts/wheel.sh makes; that script runs it")
    wheel = Path(wheel_path)
    tag = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    assert re.fullmatch(rf"quillvane-2\.4\.0-{tag}-{tag}-manylinux_2_\d+_x86_64\.whl", wheel.name), wheel.name
    vendored = [n for n in zipfile.ZipFile(wheel).namelist() if n.startswith("quillvane.libs/") and not n.endswith("/")]
    vendored_names = {Path(n).name for n in vendored}
    # The libraries that matter are inside, under their hashed names.
    for stem in ("libcurl", "libssl", "libcrypto", "libicuuc", "libzstd", "libnghttp2"):
        assert any(n.startswith(stem + "-") for n in vendored_names), (stem, sorted(vendored_names))

    python = other_interpreter()
    assert python is not None, "no second installation of this CPython version to test the wheel with"
    venv = tmp_path / "venv"
    subprocess.run([str(python), "-m", "venv", str(venv)], check=True, timeout=300)
    assert Path(sys.base_prefix).resolve() != Path(
        subprocess.run([str(venv / "bin" / "python"), "-c", "import sys; print(sys.base_prefix)"],
                       capture_output=True, text=True, check=True).stdout.strip()).resolve()
    install(venv / "bin" / "python", wheel, tmp_path)

    site = Path(subprocess.run([str(venv / "bin" / "python"), "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                               capture_output=True, text=True, check=True).stdout.strip())
    libs = site / "quillvane.libs"
    assert sorted(p.name for p in libs.iterdir()) == sorted(vendored_names)
    # Every library the extension needs, and every library those need in turn, is
    # either in the wheel or part of the manylinux base: no Debian package is needed.
    objects = [*site.glob("quillvane/__init__*.so"), *libs.iterdir()]
    assert len(objects) == len(vendored_names) + 1
    for obj in objects:
        for name, where in ldd(obj).items():
            if name in SYSTEM_LIBS:
                continue
            assert where != "not found", (obj.name, name)
            assert Path(where).resolve().parent == libs.resolve(), (obj.name, name, where)

    mapped = run_smoke(venv / "bin" / "python", ws_echo_url, tmp_path)
    # What the import really loaded: the extension, the vendored libraries, the base.
    inside = {libs.resolve(), (site / "quillvane").resolve()}
    for path in mapped:
        p = Path(path)
        # Mapped under the file's own name: libstdc++.so.6 is libstdc++.so.6.0.30.
        base = any(p.name == s or p.name.startswith(s + ".") for s in SYSTEM_LIBS)
        assert p.parent.resolve() in inside or base, path
    assert any(Path(p).parent.resolve() == libs.resolve() for p in mapped), mapped
