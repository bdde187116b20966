// The host's root object interface and type identities. Objects are created,
// referenced and released on the script thread only.
#pragma once

#include <cstring>

namespace Qu {
// An interface identity: its name.
class IID {
 public:
  explicit constexpr IID(const char* name) : m_name(name) {}
  const char* GetName() const { return m_name; }
  bool IsEqual(const IID& other) const { return std::strcmp(m_name, other.m_name) == 0; }

 private:
  const char* m_name;
};

// Every host object answers "IRoot" with its start address.
inline constexpr IID kRootIID{"IRoot"};
}  // namespace Qu

class IRoot {
 public:
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  // The object's face for `iid` with a reference added, or nullptr.
  virtual void* QueryInterface(const Qu::IID& iid) = 0;

 protected:
  ~IRoot() = default;  // objects go away through Release
};
