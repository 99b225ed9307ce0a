// lobrad: interactive administration of the location brokers. Reads one command line after
// another from standard input after the prompt "do_vozur:" until "exit", "quit" or the end of
// the input; always ends with exit code 0.
#include "broker/lobrad.h"
#include "platform/base/base.h"
#include "platform/service/service_manager.h"

namespace {

ZOBR1_StubData stubData{};
VEN1_Once stubOnce{};
void initData(void* data) { ZOBR1_InitData(static_cast<ZOBR1_StubData*>(data)); }

}  // namespace

int main(int argc, char** argv) {
  // A reader of its output that goes away (lobrad ... | head) ends no broker operation halfway.
  svc::ignoreBrokenPipe();
  stubData.size = sizeof stubData;
  VEN1_InitializeOnce(&stubOnce, initData, &stubData, "lobrad", __LINE__);
  ZOBL0_ProcessArgs(argc, argv, "do_vozur/zir version 1.5.1");
  static lobrad::Session session;
  if (argc > 1 && ZOBM0_MatchCommand("-nq", argv[1], 2)) session.confirm = false;
  lobrad::brkad_init(session);
  lobrad::run_test(session);
}
