// The process catalogue: built once from the attribute directory, whoever asks first.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/trace_capture.h"
#include "websvc/catalog.h"
#include "websvc/testsupport/catalog_text.h"

namespace {

TEST(WSQL_GetCatalog, SixteenThreadsAskingTogetherBuildItOnce) {
  setenv("QV_ATTRLIB", WEBSVC_TESTDATA "/attrlib", 1);
  TraceCapture trace("flow");

  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  // Sized before the threads start, so that each thread writes only its own element and no lock is
  // needed. The elements are read after all threads are joined.
  std::vector<const WSQL_Catalog*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // A starting gate: each thread counts itself in and waits until all 16 have arrived, so the
      // first calls to WSQL_GetCatalog come as close together as possible.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      const WSQL_Catalog& catalog = WSQL_GetCatalog();
      // Every caller finds it complete.
      EXPECT_NE(catalog.GetTable("Y6HUB.INODESTS"), nullptr);
      seen[i] = &catalog;
    });
  }
  for (std::thread& t : threads) t.join();
  for (const WSQL_Catalog* catalog : seen) EXPECT_EQ(catalog, seen[0]);

  int builds = 0;
  // Counts the trace lines that begin with this text, which stand for reads of the directory. A
  // second build would make the count 2 even if every caller saw the same address.
  for (const auto& line : trace.lines()) {
    if (line.text.find("Read attr files in QV_ATTRLIB " WEBSVC_TESTDATA "/attrlib") == 0) ++builds;
  }
  EXPECT_EQ(builds, 1);

  std::ifstream expected(WEBSVC_TESTDATA "/attrlib.expected");
  std::ostringstream text;
  text << expected.rdbuf();
  EXPECT_EQ(catalogText(WSQL_GetCatalog()), text.str());

  // Never read again, whatever the setting says now.
  setenv("QV_ATTRLIB", "/nonexistent", 1);
  // The setting now names another directory, so the same address and the unchanged 6 tables show
  // that it is not consulted again.
  EXPECT_EQ(&WSQL_GetCatalog(), seen[0]);
  EXPECT_EQ(WSQL_GetCatalog().size(), 6u);
  unsetenv("QV_ATTRLIB");
}

}  // namespace
