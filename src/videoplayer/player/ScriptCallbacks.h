// The player's script callbacks as the player calls them. They live with the
// script bindings, so that the player itself needs no interpreter headers.
//
// Script thread only, with the interpreter lock held. Nothing is called when
// the callback holds no callable; an exception the callable raises is
// cleared, and so is one from building the arguments.
#pragma once

#include <cstdint>

#include "quill/IRoot.h"
#include "quill/QuillScriptCallback.h"

// Calls `callback` with (player), the player as its script object.
void CallWithPlayer(const QuillScriptCallback& callback, IRoot* player);
// Calls `callback` with (player, width, height), the sizes as plain integers.
void CallWithPlayerAndSize(const QuillScriptCallback& callback, IRoot* player, uint32_t width, uint32_t height);
