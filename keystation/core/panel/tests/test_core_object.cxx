// The core object built with recording collaborators.
#include <keystation/panel/softPanel.h>

#include <gtest/gtest.h>

TEST(CoreObject, StartsInTheStartingState)
{
  EXPECT_EQ(APP_STARTING, GetAppState());
}
