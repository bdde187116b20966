// MD5 (RFC 1321) of a byte sequence fed in pieces, for the decode check's
// picture digests. Not for anything that needs a secure hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Md5 {
 public:
  Md5();
  void Update(const void* data, size_t size);
  // The digest as 32 lower-case hex digits. Ends the sequence: the object
  // must not be updated afterwards.
  std::string HexDigest();

  static std::string Of(const void* data, size_t size);

 private:
  void Block(const unsigned char* block);

  uint32_t m_state[4];
  uint64_t m_length = 0;  // bytes so far
  unsigned char m_buffer[64];
  size_t m_buffered = 0;
};
