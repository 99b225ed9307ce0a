#include "framework/proxy/predicate.h"

#include <cstring>
#include <new>

#include "framework/base/condition_codes.h"
#include "platform/trace/trace.h"

namespace {
constexpr uint32_t kTooManyThresholds = 0x210102C0;
constexpr int kMaxValueCharacters = kThresholdValueSize - 1;
constexpr int32_t kMaxFilterPart = 32767;
}  // namespace

ThresholdArray::ThresholdArray() : block_{} {
  block_.header.type = 1;
  block_.header.litLen = kThresholdTripletSize;
}

uint32_t ThresholdArray::AddThreshold(const char* name, int16_t oper, const char* value) {
  PredicateInfo& h = block_.header;
  if (h.planLen >= kMaxThresholds) {
    LOQ1_TRACE(loq1::kError, "Unable to add new triplet, exceeded max thresholds(%d)", kMaxThresholds);
    return kTooManyThresholds;
  }
  if (!name) name = "";
  if (!value) value = "";
  size_t valueLength = std::strlen(value);
  if (valueLength > static_cast<size_t>(kMaxValueCharacters)) {
    LOQ1_TRACE(loq1::kError, "Threshold value too long, at most %d characters", kMaxValueCharacters);
    LOQ1_TRACE(loq1::kError, "Threshold: %s oper %d, len %d, %s", name, oper,
               static_cast<int>(valueLength), value);
    return agx::kTextTooLong;
  }
  uint8_t* triplet = block_.data + h.planLen * kThresholdTripletSize;
  std::memcpy(triplet, &oper, sizeof oper);
  char* nameField = reinterpret_cast<char*>(triplet + kThresholdNameOffset);
  std::memset(nameField, 0, kThresholdNameSize);
  std::memcpy(nameField, name, strnlen(name, kThresholdNameSize - 1));
  char* valueField = reinterpret_cast<char*>(triplet + kThresholdValueOffset);
  std::memset(valueField, 0, kThresholdValueSize);
  std::memcpy(valueField, value, valueLength);
  ++h.planLen;
  h.lastByte = static_cast<uint16_t>(h.planLen * kThresholdTripletSize - 1);
  return 0;
}

Proxy_PredicateFilter::Proxy_PredicateFilter(const uint8_t* plan, int32_t planLen,
                                             const uint8_t* literals, int32_t litLen,
                                             uint16_t type) {
  bool valid = plan && literals && planLen >= 1 && planLen <= kMaxFilterPart && litLen >= 1 &&
               litLen <= kMaxFilterPart;
  if (!valid) {
    LOQ1_TRACE(loq1::kError,
               "*ERROR: predicate not created, specification invalid plan %p %d literals %p %d",
               static_cast<const void*>(plan), planLen, static_cast<const void*>(literals), litLen);
    return;
  }
  int32_t lastByte = planLen + litLen - 1;
  size_t size = sizeof(PredicateInfo) + static_cast<size_t>(planLen + litLen) + 1;
  block_.reset(new (std::nothrow) uint8_t[size]);
  if (!block_) {
    LOQ1_TRACE(loq1::kError, "*ERROR: Unble to allocate predicate info storage, size %d", lastByte + 10);
    return;
  }
  std::memset(block_.get(), 0, size);
  PredicateInfo header{type, static_cast<uint16_t>(planLen), static_cast<uint16_t>(litLen),
                       static_cast<uint16_t>(lastByte)};
  std::memcpy(block_.get(), &header, sizeof header);
  std::memcpy(block_.get() + sizeof header, plan, static_cast<size_t>(planLen));
  std::memcpy(block_.get() + sizeof header + planLen, literals, static_cast<size_t>(litLen));
}

const PredicateInfo* Proxy_PredicateFilter::GetPredicateInfo() const {
  return block_ ? reinterpret_cast<const PredicateInfo*>(block_.get()) : nullptr;
}
