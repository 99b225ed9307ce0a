/*
 * Shares a byte limit among claims, with one running total and one line of waiters under a mutex.
 * claimOrWait takes room or joins the line; resize, also used for release, changes a holding and
 * then lets grantLocked serve the line from its front.
 */
#include "platform/rpc/rpc_budget.h"

namespace rpc_internal {

bool RequestBudget::claimOrWait(Claim& claim, uint64_t bytes) {
  uint64_t need = counted(bytes);
  if (need == 0) return true;
  // Stays set while the claim waits, so a later release takes the lock and removes it from the
  // line.
  claim.engaged_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  // Nobody overtakes a claim already in line, or a big body would wait for ever behind small ones.
  if (line_.empty() && fitsLocked(need)) {
    held_ += need;
    claim.held_ = need;
    return true;
  }
  claim.wanted_ = need;
  claim.waiting_ = true;
  claim.place_ = line_.insert(line_.end(), &claim);
  return false;
}

bool RequestBudget::resize(Claim& claim, uint64_t bytes) {
  uint64_t want = counted(bytes);
  if (want == 0 && !claim.engaged_) return true;  // the common small call
  std::lock_guard<std::mutex> lock(mutex_);
  if (claim.waiting_) {
    line_.erase(claim.place_);
    claim.waiting_ = false;
    claim.wanted_ = 0;
  }
  // The claim's own bytes are left out of the test, so a sole holder counts as alone and may grow
  // past the limit.
  if (want > claim.held_) {
    held_ -= claim.held_;
    bool fits = fitsLocked(want);
    held_ += claim.held_;
    if (!fits) return false;
  }
  held_ = held_ - claim.held_ + want;
  claim.held_ = want;
  claim.engaged_ = want > 0;
  grantLocked();
  return true;
}

void RequestBudget::grantLocked() {
  while (!closed_ && !line_.empty() && fitsLocked(line_.front()->wanted_)) {
    Claim* next = line_.front();
    line_.pop_front();
    held_ += next->wanted_;
    next->held_ = next->wanted_;
    next->wanted_ = 0;
    next->waiting_ = false;
    next->granted_();
  }
}

void RequestBudget::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  for (Claim* claim : line_) {
    // Cleared so that a later release does not erase through an iterator that clear() made
    // invalid.
    claim->waiting_ = false;
    claim->wanted_ = 0;
  }
  line_.clear();
}

uint64_t RequestBudget::held() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

size_t RequestBudget::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return line_.size();
}

}  // namespace rpc_internal
