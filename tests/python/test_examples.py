"""The example programs, run as a user runs them, against the local exchange simulator."""

import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

import quillvane

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
PKG_PARENT = str(Path(quillvane.__file__).resolve().parent.parent)


def env() -> dict[str, str]:
    # The examples import the same build as the tests.
    return dict(os.environ, PYTHONPATH=os.pathsep.join([PKG_PARENT, os.environ.get("PYTHONPATH", "")]),
                PYTHONUNBUFFERED="1")


@pytest.fixture
def exchange(tmp_path: Path, request: pytest.FixtureRequest):
    """Starts the simulator with the options given by the test's parameter."""
    options = list(request.param)
    ready = tmp_path / "url"
    log = open(tmp_path / "exchange.log", "w+")
    proc = subprocess.Popen([sys.executable, str(EXAMPLES / "exchange_sim.py"), "--port", "0",
                             "--ready-file", str(ready), *options], stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while not (ready.exists() and ready.read_text().strip()):
            assert proc.poll() is None and time.monotonic() < deadline, "simulator did not start"
            time.sleep(0.05)
        yield ready.read_text().strip(), log
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        log.close()


def run_example(name: str, *args: str, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True, text=True,
                          env=env(), cwd=ROOT, timeout=timeout)


@pytest.mark.parametrize("exchange", [("--drop-after", "2", "--refuse-reconnects", "1", "--ping-every", "0.5")],
                         indirect=True)
def test_demo_survives_the_drop(exchange) -> None:
    base, log = exchange
    out = run_example("demo.py", "--exchange", base, "--duration", "7", "--report-every", "1", "--heartbeat", "1",
                      "--expect-reconnect")
    text = out.stdout + out.stderr
    assert out.returncode == 0, text
    # The feed table, the zstd snapshot, live lines, the reconnect and the summary.
    assert "binance|candle?interval=1m&symbol=BTCUSDT" in out.stdout and "0:01:00" in out.stdout
    assert "chars of JSON" in out.stdout
    assert out.stdout.count(" msg/s | ") >= 4
    for line in ("Reconnecting to ws://", "Failed to reconnect: ", "Try again in 1 second", "Reconnected to ws://"):
        assert line in out.stderr, text
    assert "connections 2 (reconnects 1), listen keys fetched 3" in out.stdout, text
    assert "[bot] pinged the new connection through stream.sender" in out.stdout, text
    summary = out.stdout.split("Final summary", 1)[1]
    assert re.search(r"stats: \d{3,} messages received, \d+ bytes, reconnects 1, last message", summary), summary
    assert all(s in summary for s in ("BTCUSDT", "ETHUSDT", "SOLUSDT", "server ping", "pong", "trade", "candle"))
    log.seek(0)
    exchange_log = log.read()
    assert "sent zstd-coded" in exchange_log
    assert "connection 2 open" in exchange_log and "connection 3 open" not in exchange_log, exchange_log


@pytest.mark.parametrize("exchange", [("--fail-orders", "2")], indirect=True)
def test_retried_order_is_placed_once(exchange) -> None:
    base, log = exchange
    out = run_example("place_order.py", "--exchange", base)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "'duplicate': True" in out.stdout and "the exchange holds 1 order(s)" in out.stdout, out.stdout
    log.seek(0)
    exchange_log = log.read()
    # Three attempts reached the exchange: two lost answers, then the booked order.
    assert exchange_log.count("its answer is lost: 503") == 2, exchange_log
    assert exchange_log.count("repeated: the booked order stands") == 2, exchange_log


@pytest.mark.parametrize("exchange", [("--drop-after", "0",)], indirect=True)
def test_typed_usage_runs(exchange) -> None:
    base, _ = exchange
    out = run_example("typed_usage.py", base)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "quillvane 2.4.0 ['__version__', 'http', 'websocket', 'Topic', 'Symbol']"
    assert any(l.startswith("200 ok=True HTTP/1.1") for l in lines), out.stdout
    for prefix in ("conn: ", "persist_conn: ", "persist_conn_with: "):
        assert any(l.startswith(prefix) for l in lines), out.stdout


def test_topics_example() -> None:
    out = run_example("topics.py")
    assert out.returncode == 0, out.stdout + out.stderr
    for line in ("text form  bybit|candle?interval=1h&symbol=BTCUSDT",
                 "at 2024-01-01 12:34:56 it was 2024-01-01 11:00:00+00:00",
                 "text form  coinbase|candle?interval=1d&symbol=BTC-USD",
                 "interval   0:10:00   delay 30000 ms   block True",
                 "does not parse: invalid symbol '{symbol}'"):
        assert line in out.stdout, out.stdout
