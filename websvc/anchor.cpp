/*
 * Keeps the current start record as one atomic pointer, without owning the record.
 */
#include "websvc/anchor.h"

#include <atomic>

namespace {
std::atomic<WSQL_Anchor*> currentAnchor{nullptr};
}  // namespace

void WSQL_SetCurrentAnchor(WSQL_Anchor* anchor) { currentAnchor.store(anchor); }

WSQL_Anchor* WSQL_GetCurrentAnchor() { return currentAnchor.load(); }
