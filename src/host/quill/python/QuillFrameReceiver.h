// Script class quill.FrameReceiver, for the quill script module.
#pragma once

#include "quill/QuClasses.h"

namespace quillpy {
// The class list entry of FrameReceiver, its script type initialised.
Qu::ClassListEntry FrameReceiverClass();
}  // namespace quillpy
