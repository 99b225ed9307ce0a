/*
 * Checks that a transform fails with 10 and that both output arguments keep the values set
 * beforehand.
 */
#include "websvc/xslt.h"

#include <gtest/gtest.h>

namespace {

TEST(Xslt, EveryTransformFailsAndProducesNothing) {
  EXPECT_EQ(WSQL_XSLT::initOnce(), 0);
  WSQL_XSLT transformer;
  char marker = 'm';
  char* output = &marker;
  uint32_t length = 77;
  EXPECT_EQ(transformer.transformObject("<a/>", 4, "style.xsl", &output, &length), 10);
  EXPECT_EQ(output, &marker);
  EXPECT_EQ(length, 77u);
}

}  // namespace
