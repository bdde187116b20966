// The player's script callbacks as the player calls them. They live with the
// script bindings, so that the player itself needs no interpreter headers.
//
// Script thread only, with the interpreter lock held. Nothing is called when
// the callback holds no callable; an exception the callable raises is
// cleared, and so is one from building the arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quill/IRoot.h"
#include "quill/QuillScriptCallback.h"

// Calls `callback` with (player), the player as its script object.
void CallWithPlayer(const QuillScriptCallback& callback, IRoot* player);
// Calls `callback` with (player, width, height), the sizes as plain integers.
void CallWithPlayerAndSize(const QuillScriptCallback& callback, IRoot* player, uint32_t width, uint32_t height);
// Calls `callback` with (player, text, start, end): the text as a unicode
// string (UTF-8 decoded, a byte that is not UTF-8 replaced), the times as
// integers.
void CallWithCaption(const QuillScriptCallback& callback, IRoot* player, const char* text, size_t size,
                     int64_t startNs, int64_t endNs);
