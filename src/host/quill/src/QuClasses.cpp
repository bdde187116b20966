// The class registry: registered classes by class id, live objects by start
// address, live-instance counts by class name.
//
// Registration and object creation happen on the script thread, but counts
// are read by tests from any thread, so everything is behind one lock. The
// registry is created on first use and never destroyed: static objects of a
// module may count instances before and after the registry's own lifetime.
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quill/QuClasses.h"

namespace {

struct Registry {
  std::mutex mutex;
  // Key "module\nClass"; a class id registered again replaces its entry.
  std::map<std::string, Qu::ClassListEntry> classes;                       // guarded by mutex
  std::unordered_map<const void*, const Qu::ClassRegistration*> live;       // guarded by mutex
  std::map<std::string, int64_t> counts;                                    // guarded by mutex
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

std::string Key(const Qu::Clsid& clsid) {
  return std::string(clsid.GetModuleName()) + '\n' + clsid.GetName();
}

}  // namespace

void QuClasses::RegisterClassList(const Qu::ClassList& classes) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const Qu::ClassListEntry& entry : classes)
    if (entry.registration) r.classes[Key(entry.registration->clsid)] = entry;
}

void QuClasses::UnregisterClassList(const Qu::ClassList& classes) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const Qu::ClassListEntry& entry : classes) {
    if (!entry.registration) continue;
    auto it = r.classes.find(Key(entry.registration->clsid));
    if (it != r.classes.end() && it->second.registration == entry.registration) r.classes.erase(it);
  }
}

const Qu::ClassListEntry* QuClasses::FindClass(const Qu::Clsid& clsid) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.classes.find(Key(clsid));
  // std::map nodes stay put until erased, and entries are only erased when
  // their module goes away.
  return it == r.classes.end() ? nullptr : &it->second;
}

void* QuClasses::FindInterface(void* objectStart, const Qu::ClassRegistration* registration,
                               const Qu::IID& iid) {
  if (!objectStart || !registration || !registration->interfaces) return nullptr;
  for (const Qu::InterfaceEntry* entry = registration->interfaces; entry->iid; ++entry)
    if (entry->iid->IsEqual(iid)) return static_cast<char*>(objectStart) + entry->offset;
  return nullptr;
}

void QuClasses::CountInstance(const Qu::ClassRegistration* registration, void* objectStart, int delta) {
  if (!registration) return;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.counts[registration->clsid.GetName()] += delta;
  if (delta > 0)
    r.live[objectStart] = registration;
  else
    r.live.erase(objectStart);
}

const Qu::ClassRegistration* QuClasses::RegistrationOf(const void* objectStart) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.live.find(objectStart);
  return it == r.live.end() ? nullptr : it->second;
}

int64_t QuClasses::LiveInstances(const char* className) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.counts.find(className ? className : "");
  return it == r.counts.end() ? 0 : it->second;
}

std::map<std::string, int64_t> QuClasses::LiveInstanceCounts() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.counts;
}
