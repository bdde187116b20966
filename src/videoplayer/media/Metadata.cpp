/*
 * Keeps one codec header block as an owned deep copy, with every replacement going through Assign
 * and every release through Clear.
 */
#include "media/Metadata.h"

#include <cstring>

#include "KivHost.h"

CodecInitializationData::~CodecInitializationData() { Clear(); }

// The member initialisers have already run, so the assignment starts from an empty entry.
CodecInitializationData::CodecInitializationData(const CodecInitializationData& other) { *this = other; }

CodecInitializationData& CodecInitializationData::operator=(const CodecInitializationData& other) {
  if (this == &other) return *this;
  if (other.data)
    Assign(other.data, other.size);
  else
    Clear();
  return *this;
}

bool CodecInitializationData::Assign(const void* bytes, uint32_t count) {
  auto* copy = static_cast<unsigned char*>(KIVMallocWithTracking(count, "CodecInitializationData/data", "Metadata", 95));
  if (!copy) {
    Clear();
    return false;
  }
  if (count) std::memcpy(copy, bytes, count);
  // The old block goes only after the copy, so bytes may point into it.
  Clear();
  data = copy;
  size = count;
  return true;
}

void CodecInitializationData::Clear() {
  KIVFreeWithTracking(data);
  data = nullptr;
  size = 0;
}
