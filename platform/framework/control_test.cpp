#include <gtest/gtest.h>
#include "platform/framework/demo_table.h"
#include "platform/framework/framework.h"
TEST(FrameworkTest, Placeholder) {}
