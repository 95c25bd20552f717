#pragma once
// Registration entry points, one per class family. Each registers its names with
// `add_to_module` in the order the module's `__all__` lists them.
#include "python/pyref.hpp"

namespace qv::py {

bool register_http(PyObject* module);       // Client, Response
bool register_websocket(PyObject* module);  // Message, Sender, Request, conn, persist_conn, persist_conn_with
bool register_topic(PyObject* module);      // Topic
bool register_symbol(PyObject* module);     // Symbol

// Installs the log bridge as the process-wide native log sink. Raises NativeFault
// ("Failed to initialize python logging: ..." or "Failed to install logger: ...").
bool install_log_bridge() noexcept;

}  // namespace qv::py
