// A script callable held by a host object (property type code 33). Library
// quill_script; script thread only, with the interpreter lock held (also for
// destruction).
#pragma once

#include <cstdint>

struct _object;
typedef struct _object PyObject;

enum QuillScriptCallbackStatus : int32_t {
  QuillScriptCallbackStatus_Called = 0,    // the callable returned
  QuillScriptCallbackStatus_NotSet = 1,    // no callable: nothing was called
  QuillScriptCallbackStatus_Raised = 2,    // the callable raised; the error was cleared
  QuillScriptCallbackStatus_BadArgs = 3,   // the arguments could not be built; nothing called
};

class QuillScriptCallback {
 public:
  QuillScriptCallback() = default;
  ~QuillScriptCallback();  // releases the callable
  QuillScriptCallback(const QuillScriptCallback&) = delete;
  QuillScriptCallback& operator=(const QuillScriptCallback&) = delete;

  // Holds `callable` (a new reference is taken); None or nullptr empties.
  // A value that is not callable is refused: false with a TypeError set, and
  // the held callable is kept.
  bool Set(PyObject* callable);
  void Clear();
  // The held callable (borrowed), or nullptr.
  PyObject* Get() const { return m_callable; }
  bool IsValid() const { return m_callable != nullptr; }
  explicit operator bool() const { return IsValid(); }

  // Calls the callable with the tuple `args` (borrowed; nullptr stands for a
  // failed tuple build and gives BadArgs with the error cleared). The result
  // is dropped; an exception it raises is cleared.
  QuillScriptCallbackStatus Call(PyObject* args) const;

 private:
  PyObject* m_callable = nullptr;  // strong reference
};
