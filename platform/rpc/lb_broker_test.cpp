#include <gtest/gtest.h>
TEST(LbBrokerTest, Placeholder) {}
