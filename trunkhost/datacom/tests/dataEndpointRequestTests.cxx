/*
 * Checks that a contact request for an unregistered token returns false.
 */
#include <trunkhost/datacom/trunkhostIvpDataEndpoint.h>

#include <gtest/gtest.h>

TEST(DataEndpointRequests, UnknownTokenIsRefused)
{
  trunkhost::TrunkhostIvpDataEndpoint endpoint(nullptr);
  EXPECT_FALSE(endpoint.GetContacts(42));
}
