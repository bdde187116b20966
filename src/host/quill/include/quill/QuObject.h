// The host's object model: strong and weak references, the notification
// interface, and the wrapper templates every script class is instantiated
// through:
//
//   RootRefLockWR<T>        release that empties weak references first (final)
//     RootRefLock<T>        reference count, live-instance counting
//       RootQIImpl<T>       interface queries through the class registration
//         QuillWeakAdapter<T>  IWeakObject: the list of weak references
//           T               the module's class; its first base is its IRoot path
//
// Threads: objects are created, referenced, released and weakly referenced on
// the script thread only; none of this is locked.
#pragma once

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "TrackableContainer.h"
#include "quill/IRoot.h"
#include "quill/QuClasses.h"

// A strong reference: AddRef on taking a pointer, Release on letting go.
template <class T>
class QuRef {
 public:
  QuRef() = default;
  explicit QuRef(T* object) : m_object(object) {
    if (m_object) m_object->AddRef();
  }
  // Takes over a reference the caller already holds (a query's result).
  static QuRef Adopt(T* object) {
    QuRef ref;
    ref.m_object = object;
    return ref;
  }
  QuRef(const QuRef& other) : QuRef(other.m_object) {}
  QuRef(QuRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  QuRef& operator=(QuRef other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  ~QuRef() { Reset(); }

  void Reset() {
    if (T* object = std::exchange(m_object, nullptr)) object->Release();
  }
  T* Get() const { return m_object; }
  T* operator->() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }
  // Hands the reference to the caller.
  T* Detach() { return std::exchange(m_object, nullptr); }

 private:
  T* m_object = nullptr;
};

// Queries `object` for X::kIID. The result holds the added reference.
template <class X>
QuRef<X> QuQuery(IRoot* object) {
  if (!object) return QuRef<X>();
  return QuRef<X>::Adopt(static_cast<X*>(object->QueryInterface(X::kIID)));
}

// A registration site of a weak reference. The target calls OnWeakTargetGone
// (script thread) as it goes away, after removing the site from its list; the
// reference must then forget the target without touching it.
class QuillWeakRefBase {
 public:
  virtual void OnWeakTargetGone() = 0;

 protected:
  ~QuillWeakRefBase() = default;
};

// The weak-reference face of every object made by the wrapper templates.
class IWeakObject : public IRoot {
 public:
  static constexpr Qu::IID kIID{"IWeakObject"};
  // Appends `ref`; it is told when the object goes away.
  virtual void RegisterWeakRef(QuillWeakRefBase* ref) = 0;
  // Removes the first entry equal to `ref`; unknown refs are ignored.
  virtual void UnregisterWeakRef(QuillWeakRefBase* ref) = 0;
  // Tells every registered reference, last registered first, that the object
  // goes away, and empties the list. Used by objects that end before their
  // last strong reference (a destroyed texture); the final release does it
  // too.
  virtual void NotifyWeakRefsGone() = 0;

 protected:
  ~IWeakObject() = default;
};

// Holds a T without keeping it alive; empty once the target is gone. Every
// use should take a strong reference for the duration of one call (Lock).
template <class T>
class QuillWeakRef final : public QuillWeakRefBase {
 public:
  QuillWeakRef() = default;
  ~QuillWeakRef() { Reset(); }
  QuillWeakRef(const QuillWeakRef&) = delete;
  QuillWeakRef& operator=(const QuillWeakRef&) = delete;

  // Re-points the reference: unregisters from the old target and empties;
  // registers with `target` when it offers IWeakObject, else (or when the
  // target's list has no room for it) stays empty: an unregistered
  // reference would not learn that its target went. The caller holds a
  // reference to `target` during the call.
  void Set(T* target) {
    Reset();
    if (!target) return;
    QuRef<IWeakObject> site = QuQuery<IWeakObject>(target);
    if (!site) return;
    try {
      site->RegisterWeakRef(this);
    } catch (const std::bad_alloc&) {
      return;
    }
    m_target = target;
    m_site = site.Get();
  }
  // Unregisters from the target (if any) and empties.
  void Reset() {
    if (m_site) m_site->UnregisterWeakRef(this);
    m_site = nullptr;
    m_target = nullptr;
  }
  // The live target (borrowed), or nullptr.
  T* Get() const { return m_target; }
  QuRef<T> Lock() const { return QuRef<T>(m_target); }
  explicit operator bool() const { return m_target != nullptr; }

  void OnWeakTargetGone() override {
    m_site = nullptr;
    m_target = nullptr;
  }

 private:
  T* m_target = nullptr;
  IWeakObject* m_site = nullptr;  // the target's weak face; same lifetime
};

// A host notification. `argument` is the notifier's, and may be ignored.
class INotify : public IRoot {
 public:
  static constexpr Qu::IID kIID{"INotify"};
  virtual bool Notify(void* argument) = 0;

 protected:
  ~INotify() = default;
};

// The reference count of an object made by the wrapper templates. The script
// bridge reads it by a cast rather than a query (a query would add a
// reference) to learn whether a wrapper holds its object's only reference.
class IQuReferenceCount {
 public:
  virtual int32_t RefCount() const = 0;

 protected:
  ~IQuReferenceCount() = default;
};

// ------------------------------------------------------------ wrapper templates

template <class T>
class QuillWeakAdapter : public T, public IWeakObject {
 public:
  template <class... Args>
  explicit QuillWeakAdapter(Args&&... args)
      : T(std::forward<Args>(args)...),
        m_weakRefs(TrackableContainer<QuillWeakRefBase*>("WeakRefSite/mRefs")) {}

  void RegisterWeakRef(QuillWeakRefBase* ref) override { m_weakRefs.push_back(ref); }
  void UnregisterWeakRef(QuillWeakRefBase* ref) override {
    for (auto it = m_weakRefs.begin(); it != m_weakRefs.end(); ++it) {
      if (*it == ref) {
        m_weakRefs.erase(it);
        return;
      }
    }
  }
  void NotifyWeakRefsGone() override {
    // A told reference may unregister others (or register again), so the
    // list is re-read after every call.
    while (!m_weakRefs.empty()) {
      QuillWeakRefBase* ref = m_weakRefs.back();
      m_weakRefs.pop_back();
      ref->OnWeakTargetGone();
    }
  }
  bool HasWeakRefs() const { return !m_weakRefs.empty(); }

 private:
  std::vector<QuillWeakRefBase*, TrackableContainer<QuillWeakRefBase*>> m_weakRefs;
};

template <class T>
class RootQIImpl : public QuillWeakAdapter<T> {
 public:
  template <class... Args>
  explicit RootQIImpl(const Qu::ClassRegistration* registration, Args&&... args)
      : QuillWeakAdapter<T>(std::forward<Args>(args)...), m_registration(registration) {}

  // "IWeakObject" is the object itself; every other interface comes from the
  // class registration. A found face carries a new reference.
  void* QueryInterface(const Qu::IID& iid) override {
    void* face;
    if (iid.IsEqual(IWeakObject::kIID))
      face = static_cast<IWeakObject*>(this);
    else
      face = QuClasses::FindInterface(static_cast<T*>(this), m_registration, iid);
    if (face) static_cast<T*>(this)->AddRef();
    return face;
  }
  const Qu::ClassRegistration* Registration() const { return m_registration; }

 private:
  const Qu::ClassRegistration* m_registration;
};

template <class T>
class RootRefLock : public RootQIImpl<T>, public IQuReferenceCount {
 public:
  template <class... Args>
  explicit RootRefLock(const Qu::ClassRegistration* registration, Args&&... args)
      : RootQIImpl<T>(registration, std::forward<Args>(args)...) {
    QuClasses::CountInstance(registration, static_cast<T*>(this), +1);
  }
  ~RootRefLock() { QuClasses::CountInstance(this->Registration(), static_cast<T*>(this), -1); }

  void AddRef() override { ++m_refCount; }
  int32_t RefCount() const override { return m_refCount; }

 protected:
  int32_t m_refCount = 1;  // the creator's reference
};

template <class T>
class RootRefLockWR final : public RootRefLock<T> {
 public:
  template <class... Args>
  explicit RootRefLockWR(const Qu::ClassRegistration* registration, Args&&... args)
      : RootRefLock<T>(registration, std::forward<Args>(args)...) {}

  // At count 0 with weak references left, the count goes back to 1 while the
  // references are told, and the release is repeated: a told reference may
  // take a strong one and so keep the object. At 0 with none left the object
  // is destroyed and its memory returned to the host.
  void Release() override {
    for (;;) {
      if (--this->m_refCount > 0) return;
      if (!this->HasWeakRefs()) break;
      this->m_refCount = 1;
      this->NotifyWeakRefsGone();
    }
    void* memory = static_cast<void*>(this);
    this->~RootRefLockWR();
    QuillInternalFreeObject(memory);
  }
};

// Makes a T through the wrapper templates in memory from QuillInternalCreate
// (count 1, owned by the caller), or nullptr when there is no memory. A
// throwing constructor returns the memory before the exception goes on.
template <class T, class... Args>
RootRefLockWR<T>* QuillCreateObject(const Qu::ClassRegistration* registration, Args&&... args) {
  void* memory = QuillInternalCreate(sizeof(RootRefLockWR<T>), registration->clsid.GetName());
  if (!memory) return nullptr;
  try {
    return new (memory) RootRefLockWR<T>(registration, std::forward<Args>(args)...);
  } catch (...) {
    QuillInternalFreeObject(memory);
    throw;
  }
}

// The body of a class factory for T (a Qu::ClassFactory forwards to it):
// makes a T, queries `iid` into *out and drops the creation reference, so the
// caller holds the only one. When there is no memory nothing is constructed;
// when the new object does not offer `iid` it is released again. Either
// failure answers false with *out set to nullptr.
template <class T>
bool QuillClassFactory(const Qu::ClassRegistration* registration, const Qu::IID& iid, void** out) {
  *out = nullptr;
  RootRefLockWR<T>* object = QuillCreateObject<T>(registration);
  if (!object) return false;
  *out = object->QueryInterface(iid);
  object->Release();  // the creation reference; the query's (if any) remains
  return *out != nullptr;
}
