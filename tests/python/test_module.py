import ctypes
import importlib.util
import inspect
import sys
import textwrap

import pytest

import quillvane
from conftest import run_python


def test_package_surface():
    assert quillvane.__version__ == "2.4.0"
    assert quillvane.__doc__ and quillvane.__doc__.strip()
    assert quillvane.__all__ == ["__version__", "http", "websocket", "Topic", "Symbol"]
    assert quillvane.http.__all__ == ["Client", "Response"]
    assert quillvane.websocket.__all__ == ["Message", "Sender", "Request", "conn", "persist_conn", "persist_conn_with"]
    assert quillvane.http.__name__ == "quillvane.http" and quillvane.http.__doc__ is None
    assert quillvane.websocket.__name__ == "quillvane.websocket" and quillvane.websocket.__doc__ is None


def test_submodules_are_the_sys_modules_entries():
    assert sys.modules["quillvane.http"] is quillvane.http
    assert sys.modules["quillvane.websocket"] is quillvane.websocket
    from quillvane.http import Client  # noqa: F401  (no further loading needed)
    from quillvane.websocket import Message  # noqa: F401
    import quillvane.websocket as ws

    assert ws is quillvane.websocket


def test_class_registration():
    ws = quillvane.websocket
    assert ws.Message.Ping.__name__ == "Message_Ping"
    with pytest.raises(AttributeError):
        ws.ConnIter
    assert quillvane.Topic.__module__ == "quillvane"
    assert quillvane.Symbol.__module__ == "quillvane"
    for cls in (ws.Message, ws.Sender, quillvane.http.Response):
        with pytest.raises(TypeError):
            cls()


def test_initialiser_returns_the_same_module():
    # Calling the entry point again (single-phase initialisation) yields the very
    # same object and installs nothing twice (a second install would fail).
    lib = ctypes.PyDLL(quillvane.__file__)
    lib.PyInit_quillvane.restype = ctypes.py_object
    assert lib.PyInit_quillvane() is quillvane


def test_a_foreign_log_sink_makes_the_import_fail():
    code = textwrap.dedent(
        """
        import ctypes, importlib.util
        path = importlib.util.find_spec("quillvane").origin
        assert ctypes.CDLL(path).quillvane_install_foreign_log_sink() == 0
        try:
            import quillvane
        except BaseException as e:
            print(type(e).__name__, "|", e)
        """
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    name, _, message = out.stdout.strip().partition(" | ")
    assert name == "NativeFault"
    assert message.startswith("Failed to install logger")


# The low-level sub-interpreter module: `_xxsubinterpreters` up to 3.12, `_interpreters`
# from 3.13 on (where run_string takes source the same way).
SUBINTERPRETERS = next(
    (name for name in ("_interpreters", "_xxsubinterpreters") if importlib.util.find_spec(name)), None
)


@pytest.mark.parametrize("isolated", [False, True], ids=["legacy", "isolated"])
def test_sub_interpreters_are_refused(isolated):
    assert SUBINTERPRETERS is not None, "every supported CPython has a sub-interpreter module"
    if isolated and sys.version_info < (3, 12):
        pytest.skip("3.11 has only the legacy kind of sub-interpreter")
    # Legacy: shares the main GIL and settings. Isolated: its own GIL (3.12+).
    if sys.version_info >= (3, 13):
        create = f"interp.create({'isolated' if isolated else 'legacy'!r})"
    elif sys.version_info >= (3, 12):
        create = f"interp.create(isolated={isolated})"
    else:
        create = "interp.create()"
    code = textwrap.dedent(
        f"""
        import quillvane, {SUBINTERPRETERS} as interp
        sub = {create}
        try:
            failure = interp.run_string(sub, "import quillvane")
        except Exception as e:
            print("refused:", e)
        else:
            # From 3.13 the uncaught exception comes back as a snapshot, not raised.
            print("refused:", failure.formatted if failure is not None else "imported")
        """
    )
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("refused:") and not out.stdout.startswith("refused: imported"), out.stdout


def test_native_fault_is_a_base_exception():
    with pytest.raises(BaseException) as info:
        quillvane.Symbol("x").__setstate__(b"not a pickle")
    fault = type(info.value)
    assert fault.__name__ == "NativeFault" and fault.__module__ == "quillvane"
    assert issubclass(fault, BaseException) and not issubclass(fault, Exception)


LOG_SCRIPT = textwrap.dedent(
    """
    import logging, sys
    import _quillvane_testbridge as tb

    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.name, record.levelno, record.getMessage(), record.pathname))
    logging.getLogger().addHandler(Keep())
    logging.getLogger().setLevel(logging.DEBUG)
    tb.install_log_bridge()
    {body}
    for r in records:
        print(r)
    """
)


def run_log_script(body: str) -> list[tuple]:
    out = run_python(LOG_SCRIPT.format(body=textwrap.dedent(body).strip()))
    assert out.returncode == 0, out.stderr
    return [eval(line) for line in out.stdout.splitlines()]


def test_log_records_reach_python_logging_with_mapped_levels_and_names():
    records = run_log_script(
        """
        for level in (1, 2, 3, 4, 5):
            tb.log("my_crate::sub::mod", level, f"level {level}")
        """
    )
    assert [(n, lv, m) for n, lv, m, _ in records] == [
        ("my_crate.sub.mod", 40, "level 1"),
        ("my_crate.sub.mod", 30, "level 2"),
        ("my_crate.sub.mod", 20, "level 3"),
        ("my_crate.sub.mod", 10, "level 4"),
    ]  # trace (5) is dropped by the bridge's filter


def test_logger_level_is_read_once_per_target():
    records = run_log_script(
        """
        logging.getLogger("quillvane_testbridge.fixed").setLevel(logging.WARNING)
        tb.log("fixed", 3, "info before: dropped")
        tb.log("fixed", 2, "warn before: kept")
        logging.getLogger("quillvane_testbridge.fixed").setLevel(logging.DEBUG)
        tb.log("fixed", 4, "debug after the change: still dropped")
        """
    )
    assert [m for _, _, m, _ in records] == ["warn before: kept"]
    assert records[0][3].endswith("testbridge.cpp")
