// A viewer's dropped packets folded into the loss its receiver reports give
// the bitrate controller, report by report.
#include "zarvo_rtc/send_loss.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "zarvo_rtc/abr.hpp"

namespace {

using zarvo_rtc::send_loss::SendLoss;
using zarvo_rtc::send_loss::Totals;

// One receiver report: what it says, the queue's totals when it arrives, and
// what the controller should get.
struct Report {
  std::uint8_t reported = 0;
  Totals totals;
  std::uint8_t expected = 0;
};

TEST(SendLoss, EachReportCountsThePacketsDroppedSinceThePreviousOne) {
  const struct {
    const char* name;
    std::vector<Report> reports;
  } cases[] = {
      {"nothing dropped: the report as it is", {{0, {100, 0}, 0}, {30, {200, 0}, 30}}},
      {"drops alone, rounded down as a receiver does", {{0, {90, 10}, 25}}},
      {"link loss of the packets sent and drops together", {{26, {100, 100}, 141}}},
      {"everything dropped", {{0, {0, 50}, 255}}},
      {"everything dropped and the rest reported lost", {{255, {0, 50}, 255}, {255, {1, 100}, 255}}},
      {"nothing sent or dropped since the previous report", {{0, {90, 10}, 25}, {12, {90, 10}, 12}}},
      {"drops are counted in one report only", {{0, {100, 100}, 128}, {0, {200, 100}, 0}, {0, {300, 200}, 128}}},
      {"totals that start again count from zero", {{0, {1000, 1000}, 128}, {0, {30, 10}, 64}}},
  };
  for (const auto& c : cases) {
    SendLoss loss;
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      const auto& r = c.reports[i];
      EXPECT_EQ(loss.fold(r.reported, r.totals), r.expected) << c.name << ", report " << i;
    }
  }
}

// A viewer whose queue drops about 45 % of its packets is a bad report for
// the controller; one that drops a tenth is not, on its own.
TEST(SendLoss, ASlowViewersDropsCrossTheControllersThreshold) {
  SendLoss slow;
  EXPECT_GT(slow.fold(0, {55, 45}), zarvo_rtc::abr::LOSS_THRESHOLD);
  SendLoss slight;
  EXPECT_LE(slight.fold(0, {90, 10}), zarvo_rtc::abr::LOSS_THRESHOLD);
}

}  // namespace
