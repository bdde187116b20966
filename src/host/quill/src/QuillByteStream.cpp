// The host's file and memory streams. A file is read whole at opening, so a
// stream never fails halfway through for reasons of its own.
#include "QuillByteStream.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "quill/QuillHostClasses.h"

namespace quill {
namespace {

// Bytes from a file or from caller's memory are gathered into a vector, which is then moved into a
// stream object, so the stream depends on neither source afterwards. Both openers end in
// MakeStream with the same stream class and share this interface table; only the registration
// differs. A failed read, a refused size or a std::bad_alloc while copying or creating is answered
// with null.
const Qu::InterfaceEntry kStreamInterfaces[] = {
    {&Qu::kRootIID, 0},
    {&IQuillStream::kIID, 0},
    {nullptr, 0},
};

using ByteStream = QuillByteStream<IQuillStream>;

IQuillStream* MakeStream(Qu::ClassRegistration& registration, std::vector<uint8_t> data) {
  try {
    return QuillCreateObject<ByteStream>(&registration, std::move(data));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

bool ReadWholeFile(const char* path, std::vector<uint8_t>& out) {
  if (!path) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), std::fclose);
  if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return false;
  const long size = std::ftell(file.get());
  // ftell answers -1 on failure, so the sign is tested before the cast to unsigned. Without the
  // seek back, fread would start at the end and get nothing.
  if (size < 0 || static_cast<unsigned long>(size) > ByteStream::kMaxSize || std::fseek(file.get(), 0, SEEK_SET) != 0)
    return false;
  try {
    out.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A file that shrank after it was measured gives a short count and fails; an empty file compares
  // 0 with 0 and succeeds.
  return std::fread(out.data(), 1, out.size(), file.get()) == out.size();
}

Qu::ClassRegistration& FileStreamRegistration() {
  static Qu::ClassRegistration registration{
      Qu::Clsid("quill", "FileStream"), Qu::IID("FileStream"), "A host stream over a file read whole at opening.",
      kStreamInterfaces, nullptr, nullptr, {}, nullptr, {}, nullptr};
  return registration;
}

Qu::ClassRegistration& MemoryStreamRegistration() {
  static Qu::ClassRegistration registration{
      Qu::Clsid("quill", "MemoryStream"), Qu::IID("MemoryStream"), "A host stream over a copy of a byte string.",
      kStreamInterfaces, nullptr, nullptr, {}, nullptr, {}, nullptr};
  return registration;
}

IQuillStream* OpenFileStream(const char* path) {
  std::vector<uint8_t> data;
  if (!ReadWholeFile(path, data)) return nullptr;
  return MakeStream(FileStreamRegistration(), std::move(data));
}

IQuillStream* CreateMemoryStream(const void* data, size_t size) {
  // Null data is accepted with size 0 and gives an empty stream.
  if (size > ByteStream::kMaxSize || (size && !data)) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> copy;
  try {
    copy.assign(bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return MakeStream(MemoryStreamRegistration(), std::move(copy));
}

}  // namespace quill
