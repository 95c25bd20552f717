"""The async bridge, through a test-only module of native operations."""
import asyncio
import contextvars
import gc
import os
import textwrap
import threading

import pytest

import _quillvane_testbridge as tb
from conftest import run_python

VAR = contextvars.ContextVar("VAR", default="unset")


async def test_results_and_native_errors():
    assert await tb.sleep_value(0.01, {"a": 1}) == {"a": 1}
    with pytest.raises(Exception) as info:
        await tb.fail("Failed to connect: refused", 0.01)
    assert type(info.value) is Exception
    assert info.value.args == ("Failed to connect: refused",)


@pytest.mark.parametrize("message, expected", [("broken invariant", "broken invariant"), ("", "unknown error")])
async def test_internal_fault_completes_with_task_fault(message, expected):
    with pytest.raises(tb.TaskFault) as info:
        await tb.fault(message)
    assert isinstance(info.value, Exception)
    assert str(info.value).endswith(expected)
    assert str(info.value) != expected  # a fixed text comes first


async def test_fast_path_is_already_complete():
    fut = tb.ready_value("x")
    assert fut.done() and fut.result() == "x"
    assert fut.get_loop() is asyncio.get_running_loop()
    assert await fut == "x"


async def test_work_starts_at_the_call():
    fut = tb.sleep_value(0.05, 1)
    await asyncio.sleep(0.2)  # never awaited meanwhile
    assert fut.done() and fut.result() == 1


async def test_awaiting_python_sees_the_captured_context():
    async def probe(x):
        await asyncio.sleep(0)
        return x, VAR.get()

    VAR.set("captured")
    fut = tb.await_coro(probe(3))
    VAR.set("changed after the call")
    assert await fut == ("ok", (3, "captured"))


async def test_awaiting_python_reports_exceptions():
    async def boom():
        raise ValueError("no")

    status, exc = await tb.await_coro(boom())
    assert status == "err" and type(exc) is ValueError and exc.args == ("no",)


async def test_awaiting_a_non_awaitable_fails_with_cancelled_error():
    loop = asyncio.get_running_loop()
    seen = []
    loop.set_exception_handler(lambda _loop, ctx: seen.append(ctx))
    status, exc = await tb.await_coro(42)
    assert status == "err" and isinstance(exc, asyncio.CancelledError)
    assert seen and isinstance(seen[0]["exception"], TypeError)


async def test_cancelled_python_coroutine_reaches_native_side_as_cancelled_error():
    started = asyncio.Event()

    async def forever():
        started.set()
        await asyncio.sleep(3600)

    fut = tb.await_coro(forever())
    await started.wait()
    for task in asyncio.all_tasks():
        if task.get_coro().__qualname__.endswith("forever"):
            task.cancel()
    status, exc = await fut
    assert status == "err" and isinstance(exc, asyncio.CancelledError)


async def test_cancelling_the_future_drops_the_native_task():
    before = tb.dropped_count()
    fut = tb.run_until_cancelled()
    await asyncio.sleep(0.05)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    for _ in range(100):
        if tb.dropped_count() > before:
            break
        await asyncio.sleep(0.01)
    assert tb.dropped_count() == before + 1


async def test_nothing_is_set_on_a_cancelled_future():
    loop = asyncio.get_running_loop()
    errors = []
    loop.set_exception_handler(lambda _loop, ctx: errors.append(ctx))
    futs = [tb.sleep_value(0.02, i) for i in range(50)]
    for f in futs:
        f.cancel()
    await asyncio.sleep(0.1)
    assert all(f.cancelled() for f in futs)
    assert errors == []


def test_no_running_loop_raises_runtime_error():
    with pytest.raises(RuntimeError):
        tb.sleep_value(0, None)
    with pytest.raises(RuntimeError):
        tb.ready_value(None)


def test_many_awaitables_from_several_loops_in_several_threads():
    results = {}

    def run(idx):
        async def main():
            vals = await asyncio.gather(*(tb.sleep_value(0.001 * (i % 5), (idx, i)) for i in range(2000)))
            got = await asyncio.gather(*(tb.await_coro(asyncio.sleep(0, i)) for i in range(200)))
            return vals, got

        results[idx] = asyncio.run(main())

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert sorted(results) == [0, 1, 2, 3]
    for idx, (vals, got) in results.items():
        assert vals == [(idx, i) for i in range(2000)]
        assert got == [("ok", i) for i in range(200)]


def test_closed_loops_are_forgotten():
    async def once():
        return await tb.sleep_value(0, None)

    for _ in range(50):
        asyncio.run(once())
    gc.collect()
    # Each loop's queue owns an eventfd; forgotten loops must not keep theirs.
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(50):
        asyncio.run(once())
    gc.collect()
    assert len(os.listdir("/proc/self/fd")) <= before + 2


EXIT_CASES = {
    "end of script while tasks sleep": """
        async def main():
            global pending
            pending = [tb.sleep_value(30, i) for i in range(100)]
            await asyncio.sleep(0.05)
        asyncio.run(main())
    """,
    "sys.exit while awaiting a python coroutine": """
        async def main():
            fut = tb.await_coro(asyncio.sleep(30))
            await asyncio.sleep(0.05)
            sys.exit(3)
        asyncio.run(main())
    """,
    "unhandled exception with completions in flight": """
        async def main():
            futs = [tb.sleep_value(0.0, i) for i in range(2000)]
            raise KeyError("boom")
        asyncio.run(main())
    """,
    "loop left running in a daemon thread": """
        loop = asyncio.new_event_loop()
        def serve():
            asyncio.set_event_loop(loop)
            loop.run_forever()
        threading.Thread(target=serve, daemon=True).start()
        async def churn():
            while True:
                await asyncio.gather(*(tb.sleep_value(0, None) for _ in range(100)))
        asyncio.run_coroutine_threadsafe(churn(), loop)
        time.sleep(0.2)
    """,
}
EXPECTED_STATUS = {
    "end of script while tasks sleep": 0,
    "sys.exit while awaiting a python coroutine": 3,
    "unhandled exception with completions in flight": 1,
    "loop left running in a daemon thread": 0,
}


@pytest.mark.parametrize("case", sorted(EXIT_CASES))
def test_process_exit_is_clean(case):
    code = "import asyncio, sys, threading, time\nimport _quillvane_testbridge as tb\n" + textwrap.dedent(EXIT_CASES[case])
    for _ in range(5):
        out = run_python(code, timeout=30)
        assert out.returncode == EXPECTED_STATUS[case], out.stderr
        if EXPECTED_STATUS[case] == 1:
            assert out.stderr.rstrip().endswith("KeyError: 'boom'"), out.stderr
        else:
            assert out.stderr == "", out.stderr
