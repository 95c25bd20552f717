#pragma once
#include "datasource/topic.hpp"
#include "python/pyref.hpp"

namespace qv::py {

// The `quillvane.Topic` type (created on first use).
PyTypeObject* topic_type() noexcept;

}  // namespace qv::py
