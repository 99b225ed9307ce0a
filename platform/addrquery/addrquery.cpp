/*
 * Gives kZot1NoTranslation as the answer to every query, after zeroing the whole result area when
 * there is one.
 */
#include "platform/addrquery/addrquery.h"

#include <cstring>

uint32_t ZOT1_QueryAddress(const RpcSocketAddress* address, uint32_t length, uint8_t* result,
                           uint32_t resultSize) {
  (void)address, (void)length;
  if (result && resultSize > 0) memset(result, 0, resultSize);
  return kZot1NoTranslation;
}
