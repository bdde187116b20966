/*
 * Lends the wrapped bytes uncopied; a flush marker also succeeds, giving null.
 */
#include "container/TestEncodedFrame.h"

bool TestEncodedFrame::GetFrame(int32_t, const unsigned char** data, uint32_t* size) {
  *data = m_data;
  *size = static_cast<uint32_t>(m_size);
  return true;
}
