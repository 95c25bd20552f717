"""Async bridge benchmark: native awaitables beside loop.run_in_executor.

Run from the project root after the test command has built the tree:
    PYTHONPATH=build/py/pkg .venv/bin/python bench/bench_bridge.py

Three measurements, each beside `loop.run_in_executor(None, f)` with a no-op `f`
in the same run: the sequential round trip of a no-op native awaitable, the fast
path (a result already available at call time), and 10,000 concurrent awaitables.
Each figure is the best of a few repetitions, to keep other load on the machine
out of the numbers.
"""
import asyncio
import statistics
import time

import _quillvane_testbridge as tb


def noop():
    return None


async def sequential(make, n):
    t0 = time.perf_counter()
    for _ in range(n):
        await make()
    return (time.perf_counter() - t0) / n


async def concurrent(make, n):
    t0 = time.perf_counter()
    await asyncio.gather(*(make() for _ in range(n)))
    return (time.perf_counter() - t0) / n


async def best(fn, make, n, reps=5):
    return min([await fn(make, n) for _ in range(reps)])


async def main():
    loop = asyncio.get_running_loop()
    executor = lambda: loop.run_in_executor(None, noop)  # noqa: E731
    native = tb.noop
    fast = lambda: tb.ready_value(None)  # noqa: E731

    await sequential(executor, 200)  # warm the executor's threads
    await sequential(native, 200)

    rows = [
        ("round trip, no-op", await best(sequential, native, 5000), await best(sequential, executor, 5000)),
        ("fast path (ready result)", await best(sequential, fast, 20000), await best(sequential, executor, 5000)),
        ("10,000 concurrent", await best(concurrent, native, 10000, 3), await best(concurrent, executor, 10000, 3)),
    ]
    print(f"{'case':28} {'quillvane':>12} {'run_in_executor':>16} {'speed-up':>9}")
    for name, ours, theirs in rows:
        print(f"{name:28} {ours * 1e6:10.2f}us {theirs * 1e6:14.2f}us {theirs / ours:8.1f}x")


if __name__ == "__main__":
    asyncio.run(main())
