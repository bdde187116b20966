// The host's own script classes (streams). The C++ side needs only their
// class id and interface table; the host's script module gives them script
// types (pyType, methods) before it registers them with a module. Script
// thread only.
#pragma once

#include "quill/QuClasses.h"

namespace quill {
Qu::ClassRegistration& FileStreamRegistration();
Qu::ClassRegistration& MemoryStreamRegistration();
Qu::ClassRegistration& ThrottledStreamRegistration();
}  // namespace quill
