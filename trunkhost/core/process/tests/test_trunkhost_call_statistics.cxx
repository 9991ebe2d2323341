// The statistics of a channel's call as the trunk host program's service
// answers them: with the statistics period set to 500 ms, a call that
// carries audio both ways (the IVP peer echoes what the port captures, the
// port records what comes back) reports what its media path counted and
// the jitter and buffer content of what it played; a connection that does
// not exist reports nothing.
#include "connectionNetwork.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

const char* const kStatisticsNames[] = {"stats-time-interval-ms", "cnt-packets-incoming",    "cnt-packets-outgoing",
                                        "cnt-packets-disordered", "cnt-packets-too-late",    "cnt-packets-missing",
                                        "cnt-packets-recovered",  "cnt-packets-dropped",     "val-avg-jitter",
                                        "val-max-jitter",         "time-avg-buffer-content", "time-max-buffer-content",
                                        "inactive-count"};

std::map<std::string, int> AskStatistics(thnet::Network& net, int conId, std::string& answer)
{
  answer = net.Ask("nubra-getstatistics", thnet::Token(thnet::kAccess) + thnet::Member("conId", std::to_string(conId)));
  std::map<std::string, int> values;
  for (const char* name : kStatisticsNames)
    values[name] = thnet::Network::Number(testsupport::XmlText(answer, name));
  return values;
}

}  // namespace

TEST(TrunkhostCallStatistics, GetStatisticsCarriesTheCallsFigures)
{
  thnet::NetworkOptions options;
  options.extraIni = "[Audio]\nstatisticsPeriod=500\n";
  thnet::Network net(options);
  ASSERT_TRUE(net.Start());
  const int conId = net.CreateChannel();
  ASSERT_GE(conId, 0);
  ASSERT_TRUE(net.WaitForStatus(conId, thnet::kStatusInCall)) << net.LogTail();
  ASSERT_TRUE(net.Route(conId, 0, 1));
  ASSERT_TRUE(net.Route(conId, 0, 2));
  ASSERT_TRUE(net.WaitForTone(0)) << net.LogTail();

  // The record of the last whole period, once one has passed with audio.
  std::string answer;
  std::map<std::string, int> s;
  EXPECT_TRUE(thnet::Poll(
      [&] {
        s = AskStatistics(net, conId, answer);
        return s["cnt-packets-incoming"] > 0 && s["time-max-buffer-content"] > 0;
      },
      thnet::kAudioMs))
      << answer;
  std::string figures;
  for (const char* name : kStatisticsNames) {
    EXPECT_GE(s[name], 0) << name << " in " << answer;
    figures += std::string(" ") + name + "=" + std::to_string(s[name]);
  }
  std::printf("Trunk host call statistics:%s\n", figures.c_str());
  // A period of the setting's length, not the default 10 s.
  EXPECT_GT(s["stats-time-interval-ms"], 0);
  EXPECT_LT(s["stats-time-interval-ms"], 5000);
  EXPECT_GT(s["cnt-packets-outgoing"], 0);
  EXPECT_GT(s["time-avg-buffer-content"], 0);
  EXPECT_GE(s["time-max-buffer-content"], s["time-avg-buffer-content"]);
  EXPECT_GE(s["val-max-jitter"], s["val-avg-jitter"]);

  const std::map<std::string, int> none = AskStatistics(net, conId + 100, answer);
  for (const char* name : kStatisticsNames)
    EXPECT_EQ(none.at(name), 0) << name;
}
