// Predicates that travel with a start request to an agent: a self-describing byte block behind one
// abstract base. A predicate is built by one thread before the request that carries it starts and
// is only read afterwards; it keeps no lock.
#pragma once

#include <cstdint>
#include <memory>

// The block every predicate exposes; integers in the machine's byte order. The data bytes follow
// the header at once (offset 8): `lastByte` is the index of the last of them.
struct PredicateInfo {
  uint16_t type;      // 1 for a ThresholdArray; a filter's creator gives its code
  uint16_t planLen;   // ThresholdArray: triplets held; filter: plan bytes
  uint16_t litLen;    // ThresholdArray: 78, the size of a triplet; filter: literal bytes
  uint16_t lastByte;  // index of the last data byte, 0 while a ThresholdArray is empty
};
static_assert(sizeof(PredicateInfo) == 8);

// The data bytes behind a block's header.
inline const uint8_t* predicateData(const PredicateInfo* info) {
  return reinterpret_cast<const uint8_t*>(info) + sizeof(PredicateInfo);
}

class ProxyPredicate {
 public:
  virtual ~ProxyPredicate() = default;
  // The predicate's own block (it stays the predicate's), or null when it holds none: such a
  // predicate must not be sent.
  virtual const PredicateInfo* GetPredicateInfo() const = 0;
};

// Threshold triplet: i16 operator, name char[12], value char[64].
constexpr int kThresholdTripletSize = 78;
constexpr int kThresholdNameOffset = 2;
constexpr int kThresholdNameSize = 12;
constexpr int kThresholdValueOffset = 14;
constexpr int kThresholdValueSize = 64;
constexpr int kMaxThresholds = 10;

// Up to ten (name, operator, value) triplets in a block inside the object: it never allocates.
class ThresholdArray : public ProxyPredicate {
 public:
  ThresholdArray();
  const PredicateInfo* GetPredicateInfo() const override { return &block_.header; }
  // Adds a triplet. 0x210102C0 when ten are held, 0x21020009 for a value over 63 characters;
  // either leaves the array as it was. A name over 11 characters is cut to 11.
  uint32_t AddThreshold(const char* name, int16_t oper, const char* value);

 private:
  struct Block {
    PredicateInfo header;
    uint8_t data[kMaxThresholds * kThresholdTripletSize];
  };
  Block block_;
};

// A filter plan and its literal pool, opaque bytes copied into a block on the heap at
// construction. An unusable plan or pool (a null pointer, a length outside 1 to 32767) or a
// failed allocation is traced and leaves the filter without a block; construction never fails.
class Proxy_PredicateFilter : public ProxyPredicate {
 public:
  Proxy_PredicateFilter(const uint8_t* plan, int32_t planLen, const uint8_t* literals,
                        int32_t litLen, uint16_t type);
  const PredicateInfo* GetPredicateInfo() const override;

 private:
  std::unique_ptr<uint8_t[]> block_;  // header, plan, literals and one spare byte
};
