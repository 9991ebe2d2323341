// Results made from the control service's answers: absent texts read as
// empty, array answers give the records there are.
#include <keystation/panel/softpanelResult.h>

#include <nubra/CNubraC.h>

#include <gtest/gtest.h>

// The record count must be 0 for a zero or negative count and for a count that comes without an
// array.
TEST(ControlResults, ArrayAnswersGiveTheRecordsThereAre)
{
  // Each field gets a different value per record, so that a mixed-up field or index shows.
  m_shortconnectionstatusresponse items[2];
  for (int i = 0; i < 2; ++i) {
    items[i].conId = 7 + i;
    items[i].nConnectionStatus = 3 + i;
    items[i].nbrOfInputConnected = 1 - i;
    items[i].nbrOfOutputConnected = 2 - i;
  }
  struct Case {
    const char* what;
    int count;
    const m_shortconnectionstatusresponse* items;
    int expected;
  } cases[] = {
      {"two records", 2, items, 2},
      {"count 0", 0, items, 0},
      {"negative count", -3, items, 0},
      {"count without items", 5, nullptr, 0},
  };
  for (const Case& c : cases) {
    CTrunkhostAllConnectionStatusResult result(c.count, c.items);
    EXPECT_EQ(result.m_kind, ResultType_Nubra_GetAllConnectionStatus) << c.what;
    EXPECT_EQ(result.m_count, c.expected) << c.what;
    // The list's size is checked beside m_count, so the two can't drift apart.
    ASSERT_EQ(result.m_statuses.size(), static_cast<size_t>(c.expected)) << c.what;
  }
  CTrunkhostAllConnectionStatusResult two(2, items);
  // The second record has i = 1: id 7 + 1 = 8, status 3 + 1 = 4, outputs 2 - 1 = 1.
  EXPECT_EQ(two.m_statuses[1].conId, 8);
  EXPECT_EQ(two.m_statuses[1].status, 4);
  EXPECT_EQ(two.m_statuses[1].outputsConnected, 1);
}

// A null text must give an empty string, and a null in one field must leave its neighbour, here
// the label, intact.
TEST(ControlResults, AbsentTextsReadAsEmpty)
{
  CVersionResult version(2, 7, nullptr);
  EXPECT_TRUE(version.m_versionName.IsEmpty());
  CInterfaceInfoResult info(1, 1, nullptr, "label", 2, 3);
  EXPECT_TRUE(info.m_hostApiName.IsEmpty());
  EXPECT_EQ(std::string(info.m_deviceLabel), "label");
}
