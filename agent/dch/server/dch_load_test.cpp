// The DCH server under load and hostile peers (the rounds: agent/dch/testsupport/
// dch_load_rounds.h). Its resident memory over many rounds is a benchmark figure
// (bench/dch_memory_bench.cpp), not a test: under the sanitizers it says nothing.
#include <gtest/gtest.h>

#include "agent/dch/testsupport/dch_load_rounds.h"

namespace {

class DchLoadTest : public dchload::LoadRounds {};

TEST_F(DchLoadTest, NothingIsLostAndTheServerStillAnswers) {
  round(1);
  round(2);
  // The vanished consumers and the returning provider left nothing behind: only the consumer's
  // own waits stay parked.
  server_->stop();
  EXPECT_EQ(dchload::kProviders + 2, dch::DCHserverTestAccess::waitingList(*server_).getNoOfElements());
  EXPECT_EQ(0, dch::DCHserverTestAccess::errorCount(*server_));
}

}  // namespace
