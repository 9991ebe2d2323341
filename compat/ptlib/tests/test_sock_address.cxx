// IPv4 address values: parsing, printing, ordering and the special addresses.
#include <ptlib/sockets.h>

#include <gtest/gtest.h>
#include <sstream>

namespace {

// Checks PIPSocket::Address as a plain value. A table of texts is parsed, and each result is
// compared on validity, the any and loopback flags and its printed form. The later tests build
// addresses from four bytes, from network order and through GetHostAddress, and check that they
// agree with the parsed ones.
struct AddressCase {
  const char* text;
  bool valid;
  bool any;
  bool loopback;
  const char* printed;
};

TEST(SockAddress, ParsesDottedTextAndRejectsEverythingElse)
{
  const AddressCase cases[] = {
      {"127.0.0.1", true, false, true, "127.0.0.1"},
      {"127.1.2.3", true, false, true, "127.1.2.3"},
      {"0.0.0.0", true, true, false, "0.0.0.0"},
      {"192.0.2.17", true, false, false, "192.0.2.17"},
      {"255.255.255.255", true, false, false, "255.255.255.255"},
      {"192.0.2.300", false, false, false, ""},
      {"192.0.2", false, false, false, ""},
      {"", false, false, false, ""},
      {"host.example", false, false, false, ""},
      {" 10.0.0.1", false, false, false, ""},
  };
  for (const auto& c : cases) {
    PIPSocket::Address a(c.text);
    EXPECT_EQ(a.IsValid(), c.valid) << c.text;
    EXPECT_EQ(a.IsAny(), c.any) << c.text;
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(a.AsString(), c.printed) << c.text;
  }
}

TEST(SockAddress, DefaultIsInvalidAndBytesComeOutInOrder)
{
  PIPSocket::Address none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_FALSE(none.IsAny());
  EXPECT_NE(none, PIPSocket::Address::GetAny());

  PIPSocket::Address a(10, 20, 30, 40);
  EXPECT_EQ(a.AsString(), "10.20.30.40");
  // The first byte is the most significant: 10, 20, 30, 40 are 0x0A, 0x14, 0x1E, 0x28.
  EXPECT_EQ(a.GetHostOrder(), 0x0A141E28u);
  EXPECT_EQ(a[0], 10);
  EXPECT_EQ(a[3], 40);
  // An index past the fourth byte yields 0.
  EXPECT_EQ(a[4], 0);
  EXPECT_EQ(PIPSocket::Address::FromNetworkOrder(a.GetNetworkOrder()), a);
  EXPECT_EQ(PIPSocket::Address("10.20.30.40"), a);

  std::ostringstream s;
  s << a;
  EXPECT_EQ(s.str(), "10.20.30.40");
}

TEST(SockAddress, OrdersByNumericValueWithInvalidFirst)
{
  // These are numeric neighbours, 0x09FFFFFF and 0x0A000000; ordering by text would put "10"
  // first.
  PIPSocket::Address low("9.255.255.255"), high("10.0.0.0"), none;
  EXPECT_TRUE(low < high);
  EXPECT_FALSE(high < low);
  EXPECT_TRUE(none < low);
  EXPECT_FALSE(low < low);
}

TEST(SockAddress, ResolvesDottedTextAndLocalhost)
{
  PIPSocket::Address a;
  ASSERT_TRUE(PIPSocket::GetHostAddress("192.0.2.5", a));
  EXPECT_EQ(a.AsString(), "192.0.2.5");
  EXPECT_FALSE(PIPSocket::GetHostAddress("", a));
  ASSERT_TRUE(PIPSocket::GetHostAddress("localhost", a));
  EXPECT_TRUE(a.IsLoopback());
}

}  // namespace
