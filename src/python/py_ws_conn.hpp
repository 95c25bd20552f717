#pragma once
// quillvane.websocket.Sender, the iterators ConnIter and PersistConnIter, and the
// connection functions conn, persist_conn and persist_conn_with.
#include "python/pyref.hpp"

namespace qv::py {

PyTypeObject* ws_sender_type() noexcept;
// conn, persist_conn, persist_conn_with (module-level functions).
PyMethodDef* ws_connection_functions() noexcept;

}  // namespace qv::py
