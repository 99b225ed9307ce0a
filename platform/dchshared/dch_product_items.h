// The product-specification items (platform/agentutil/productspec.h) the DCH server and its
// transport read, by number.
#pragma once

namespace dch {

constexpr int kProductSpecPersonality = 0;
constexpr int kProductSpecNodeType = 2;
constexpr int kProductSpecProductName = 3;
constexpr int kProductSpecNodeTypeEnabled = 14;
constexpr int kProductSpecPort = 21;
constexpr int kProductSpecPortOffset = 22;
constexpr int kProductSpecInstanceName = 33;  // also the prefix of provider source names

}  // namespace dch
