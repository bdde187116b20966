#include "KivThread.h"

#include <gtest/gtest.h>

TEST(KivThread, JoinWithoutThreadReturnsZero) {
  KivThread thread;
  EXPECT_EQ(thread.Join(), 0);
}
