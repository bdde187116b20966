// The object model without script: reference counts, interface queries by
// registration, live-instance counts, weak references, the class factory.
#include <gtest/gtest.h>

#include "HostScopes.h"
#include "quill/QuClasses.h"
#include "quill/QuObject.h"

namespace {

// Deriving from IRoot gives the face its own AddRef and Release. The protected destructor keeps
// callers from deleting through it, so an object goes only by its count.
class IFace : public IRoot {
 public:
  static constexpr Qu::IID kIID{"IFace"};
  virtual int Value() = 0;

 protected:
  ~IFace() = default;
};

// It does not derive from IRoot, so a reference gained by querying for it has to be given back
// through another face.
class ISecond {  // a face that is not the first base
 public:
  virtual int Second() = 0;

 protected:
  ~ISecond() = default;
};
constexpr Qu::IID kSecondIID{"ISecond"};

// Counts constructor runs, not live objects: it never goes down.
int g_constructed = 0;

class Thing : public IFace, public ISecond {
 public:
  explicit Thing(int value = 7) : m_value(value) { ++g_constructed; }
  int Value() override { return m_value; }
  // Twice the value, so that a call landing on the wrong face gives a different number from
  // Value().
  int Second() override { return m_value * 2; }
  int m_value;
};

// Distance from the start of a Thing to its ISecond part, which a query must add to the object's
// address. The made-up address must not be zero, because casting a null pointer gives null again
// without the adjustment.
const int32_t kSecondOffset = static_cast<int32_t>(
    reinterpret_cast<char*>(static_cast<ISecond*>(reinterpret_cast<Thing*>(0x1000))) - reinterpret_cast<char*>(0x1000));

// Pairs of interface id and offset, ended by a null id. IRoot and IFace share offset 0, as IFace
// is the first base.
const Qu::InterfaceEntry kThingInterfaces[] = {
    {&Qu::kRootIID, 0}, {&IFace::kIID, 0}, {&kSecondIID, kSecondOffset}, {nullptr, 0}};
Qu::ClassRegistration g_thing{Qu::Clsid("hosttest", "Thing"), Qu::IID("Thing"), "", kThingInterfaces,
                              nullptr, nullptr, {}, nullptr, {}, nullptr};

// The object's IRoot: the wrapper has a second one, its IWeakObject face.
IRoot* Root(RootRefLockWR<Thing>* thing) { return static_cast<Thing*>(thing); }

// Remembers whether its target went, and can take a strong reference then.
struct Observer : QuillWeakRefBase {
  bool gone = false;
  // Not owned. When set, the notification adds a reference that the test must release later.
  IRoot* revive = nullptr;
  std::vector<int>* order = nullptr;
  int id = 0;
  void OnWeakTargetGone() override {
    gone = true;
    if (order) order->push_back(id);
    if (revive) revive->AddRef();
  }
};

TEST(QuObject, CountsQueriesAndLiveInstances) {
  const int64_t before = QuClasses::LiveInstances("Thing");
  // The object starts with one reference, owned by the caller; the 3 goes on to the constructor.
  auto* thing = QuillCreateObject<Thing>(&g_thing, 3);
  ASSERT_NE(thing, nullptr);
  EXPECT_EQ(thing->RefCount(), 1);
  EXPECT_EQ(QuClasses::LiveInstances("Thing"), before + 1);
  EXPECT_EQ(QuClasses::RegistrationOf(static_cast<Thing*>(thing)), &g_thing);
  EXPECT_EQ(vptest::LiveBlocks("Thing"), 1u);

  {
    // The count goes 1, 2 with this face, 3 with the ISecond query and back to 2. The root query
    // repeats that rise and fall, and the end of the block leaves 1.
    QuRef<IFace> face = QuQuery<IFace>(Root(thing));
    ASSERT_TRUE(face);
    EXPECT_EQ(face->Value(), 3);
    EXPECT_EQ(thing->RefCount(), 2);
    auto* second = static_cast<ISecond*>(thing->QueryInterface(kSecondIID));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Second(), 6);  // the face at its offset, not the start
    // Gives back the reference of the ISecond query, which has no Release of its own.
    thing->Release();
    EXPECT_EQ(thing->QueryInterface(Qu::IID("INotThere")), nullptr);
    EXPECT_EQ(thing->RefCount(), 2);  // a failed query adds nothing
    EXPECT_EQ(thing->QueryInterface(Qu::kRootIID), static_cast<void*>(static_cast<Thing*>(thing)));
    thing->Release();
  }
  thing->Release();
  EXPECT_EQ(QuClasses::LiveInstances("Thing"), before);
  EXPECT_EQ(QuClasses::RegistrationOf(static_cast<Thing*>(thing)), nullptr);
  EXPECT_EQ(vptest::LiveBlocks("Thing"), 0u);
}

TEST(QuObject, FactoryReleasesTheObjectWhenTheQueryFails) {
  const int64_t before = QuClasses::LiveInstances("Thing");
  // Starts non-null so that the check below proves the factory clears it on failure.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_FALSE(QuillClassFactory<Thing>(&g_thing, Qu::IID("INotThere"), &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(QuClasses::LiveInstances("Thing"), before);
  EXPECT_EQ(vptest::LiveBlocks("Thing"), 0u);

  ASSERT_TRUE(QuillClassFactory<Thing>(&g_thing, IFace::kIID, &out));
  auto* face = static_cast<IFace*>(out);
  // Goes down from the face to the wrapper to read the count. A count of 2 would mean the factory
  // had kept its creation reference besides the one from the query.
  EXPECT_EQ(static_cast<RootRefLockWR<Thing>*>(static_cast<Thing*>(face))->RefCount(), 1);  // the caller's only
  face->Release();
  EXPECT_EQ(QuClasses::LiveInstances("Thing"), before);
}

TEST(QuObject, FactoryWithoutMemoryConstructsNothing) {
  const int constructed = g_constructed;
  // Object memory is requested under the class name, so this tag makes creation itself fail.
  vptest::ScopedAllocationFailure failure("Thing");
  void* out = nullptr;
  EXPECT_FALSE(QuillClassFactory<Thing>(&g_thing, IFace::kIID, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_constructed, constructed);
}

TEST(QuObject, WeakReferencesEmptyWhenTheObjectGoes) {
  auto* thing = QuillCreateObject<Thing>(&g_thing);
  QuillWeakRef<IFace> a;
  QuillWeakRef<IFace> b;
  a.Set(thing);
  b.Set(thing);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.Lock()->Value(), 7);
  b.Reset();  // unregisters: only `a` is told
  // The site keeps its list in a tracked block, which lives on while `a` is registered and goes
  // with the object.
  EXPECT_EQ(vptest::LiveBlocks("WeakRefSite/mRefs"), 1u);
  thing->Release();
  EXPECT_FALSE(a);
  EXPECT_EQ(a.Get(), nullptr);
  EXPECT_EQ(vptest::LiveBlocks("WeakRefSite/mRefs"), 0u);
}

TEST(QuObject, EarlyNotificationTellsLastRegisteredFirst) {
  auto* thing = QuillCreateObject<Thing>(&g_thing);
  std::vector<int> order;
  Observer first, second;
  first.id = 1;
  second.id = 2;
  first.order = second.order = &order;
  // IWeakObject is missing from the class's interface table; the wrapper that QuillCreateObject
  // puts around a Thing answers for it.
  QuRef<IWeakObject> site = QuQuery<IWeakObject>(Root(thing));
  site->RegisterWeakRef(&first);
  site->RegisterWeakRef(&second);
  site->NotifyWeakRefsGone();  // what a destroyed texture does
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_EQ(thing->RefCount(), 2);  // strong references stay valid (ours and the site's)
  site.Reset();
  thing->Release();
}

TEST(QuObject, ATargetRevivedByItsWeakReferenceSurvivesTheRelease) {
  const int64_t before = QuClasses::LiveInstances("Thing");
  auto* thing = QuillCreateObject<Thing>(&g_thing);
  Observer observer;
  // The observer needs an IRoot pointer, and Root() picks the object's own out of the wrapper's
  // two.
  observer.revive = Root(thing);
  QuRef<IWeakObject> site = QuQuery<IWeakObject>(Root(thing));
  site->RegisterWeakRef(&observer);
  // Drops the reference of the query, so that the release below is the one that brings the count
  // to 0.
  site.Reset();
  thing->Release();  // count 0 with a weak reference: it is told and takes a strong one
  EXPECT_TRUE(observer.gone);
  // The extra instance is still there because the count was looked at again after the
  // notification.
  EXPECT_EQ(QuClasses::LiveInstances("Thing"), before + 1);
  EXPECT_EQ(thing->RefCount(), 1);
  thing->Release();  // no weak references left: destroyed
  EXPECT_EQ(QuClasses::LiveInstances("Thing"), before);
}

TEST(QuClasses, ClassListRegistrationAndLookup) {
  Qu::ClassList list(TrackableContainer<Qu::ClassListEntry>("hosttest/classes"));
  auto factory = [](const Qu::IID& iid, void** out) { return QuillClassFactory<Thing>(&g_thing, iid, out); };
  // An entry joins a registration with the factory that makes its objects.
  list.push_back({&g_thing, factory, 0});
  EXPECT_EQ(QuClasses::FindClass(Qu::Clsid("hosttest", "Thing")), nullptr);
  // The lookup finds the class only between this call and the unregistering below.
  QuClasses::RegisterClassList(list);
  const Qu::ClassListEntry* entry = QuClasses::FindClass(Qu::Clsid("hosttest", "Thing"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->registration, &g_thing);
  EXPECT_EQ(QuClasses::FindClass(Qu::Clsid("othermodule", "Thing")), nullptr);  // the module is part of the id
  QuClasses::UnregisterClassList(list);
  EXPECT_EQ(QuClasses::FindClass(Qu::Clsid("hosttest", "Thing")), nullptr);
}

}  // namespace
