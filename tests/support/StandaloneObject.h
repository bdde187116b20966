// A host class used without the host's object model: the test owns the
// object outright, so reference counting and interface queries do nothing.
#pragma once

#include "quill/IRoot.h"

namespace vptest {

template <class T>
class StandaloneObject final : public T {
 public:
  using T::T;
  void AddRef() override {}
  void Release() override {}
  void* QueryInterface(const Qu::IID&) override { return nullptr; }
};

}  // namespace vptest
