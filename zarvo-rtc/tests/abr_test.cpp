/*
 * Checks Abr's rate control. The ceiling is clamped to 2500–50000 kbps, and the floor is a quarter
 * of that ceiling but at least 2500. A loss report above 25 sets the viewer's entry to 70 % of the
 * current target, while a good report raises an existing entry by 1500, capped at the ceiling. The
 * desired rate is the lowest entry, clamped up to the floor. A new target is applied only when it
 * passes the change threshold and at least 12 s have passed since the last change.
 */
#include "zarvo_rtc/abr.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zarvo_core::id::PeerId;
using zarvo_rtc::abr::Abr;
using zarvo_rtc::abr::Clock;
using zarvo_rtc::abr::Decision;

const PeerId kA{"viewer-a"};
const PeerId kB{"viewer-b"};
// A fake clock: any fixed origin on the monotonic time line.
const Clock::time_point T0 = Clock::time_point{} + 1000h;

constexpr std::uint8_t BAD = 26;   // just above the threshold
constexpr std::uint8_t GOOD = 25;  // the threshold itself is still good

// The floor uses integer division: 10003 / 4 = 2500, which is held at 2500, while 10004 / 4 =
// 2501. The last row shows 80000 capped to 50000, giving a floor of 12500.
TEST(Abr, CeilingIsClampedAndSetsTheFloor) {
  const struct {
    std::uint32_t kbps;
    std::uint32_t max;
    std::uint32_t floor;
  } cases[] = {
      {0, 2500, 2500},          {1000, 2500, 2500},       {2500, 2500, 2500},
      {10000, 10000, 2500},     {10003, 10003, 2500},     {10004, 10004, 2501},
      {20000, 20000, 5000},     {50000, 50000, 12500},    {80000, 50000, 12500},
  };
  for (const auto& c : cases) {
    const Abr abr(c.kbps);
    EXPECT_EQ(abr.max_kbps, c.max) << c.kbps;
    EXPECT_EQ(abr.target_kbps, c.max) << c.kbps;
    EXPECT_EQ(abr.floor_kbps(), c.floor) << c.kbps;
    EXPECT_FALSE(abr.last_change.has_value());
    EXPECT_TRUE(abr.viewers.empty());
  }
}

// In the second row, 6000 * 0.7 = 4200 is raised to the floor 20000 / 4 = 5000, but the step from
// 6000 to 5000 is only 1000 (16.7 %), so the target stays. The first row changes because no
// earlier change starts a hold.
TEST(Abr, BadReportAllowsSeventyPercentOfTheTarget) {
  const struct {
    std::string name;
    std::uint32_t ceiling;
    std::uint32_t target;
    std::uint32_t entry;
    Decision decision;
  } cases[] = {
      {"first change is not held back", 10000, 10000, 7000, {true, 7000}},
      {"raised to the floor, step too small to apply", 20000, 6000, 5000, {false, 5000}},
      {"floor of a small ceiling", 2500, 2500, 2500, {false, 2500}},
      {"raised to the floor of ceiling 10004", 10004, 3001, 2501, {false, 2501}},
      {"rounded to nearest (9999 * 0.7 = 6999.3)", 10000, 9999, 6999, {true, 6999}},
  };
  for (const auto& c : cases) {
    Abr abr(c.ceiling);
    abr.target_kbps = c.target;
    EXPECT_EQ(abr.record_loss(kA, BAD, T0), c.decision) << c.name;
    EXPECT_EQ(abr.viewers.at(kA), c.entry) << c.name;
    EXPECT_EQ(abr.target_kbps, c.decision.changed ? c.entry : c.target) << c.name;
  }
}

TEST(Abr, GoodReports) {
  Abr abr(10000);
  EXPECT_FALSE(abr.record_loss(kA, GOOD, T0).changed);
  EXPECT_FALSE(abr.record_loss(kA, 0, T0).changed);
  EXPECT_TRUE(abr.viewers.empty()) << "a viewer counts only after a bad report";

  // A good report only raises an entry that already exists: 9000 + 1500 = 10500 is capped at
  // 10000.
  abr.viewers[kA] = 9000;
  abr.record_loss(kA, GOOD, T0);
  EXPECT_EQ(abr.viewers.at(kA), 10000u) << "raised by the step, capped at the ceiling";
  abr.record_loss(kA, GOOD, T0);
  EXPECT_EQ(abr.viewers.at(kA), 10000u);

  abr.viewers[kA] = 4294967000u;  // an entry above the ceiling stays as it is
  EXPECT_FALSE(abr.record_loss(kA, GOOD, T0).changed);
  EXPECT_EQ(abr.viewers.at(kA), 4294967000u);
}

TEST(Abr, SlowestViewerSetsTheDesiredRate) {
  Abr abr(10000);
  EXPECT_EQ(abr.desired_kbps(), 10000u) << "no entries: the ceiling";
  abr.viewers[kA] = 7000;
  abr.viewers[kB] = 9000;
  EXPECT_EQ(abr.desired_kbps(), 7000u);
  abr.viewers.erase(kA);
  EXPECT_EQ(abr.desired_kbps(), 9000u);
  abr.viewers[kB] = 100;
  EXPECT_EQ(abr.desired_kbps(), 2500u) << "clamped to the floor";
}

// A change passes when the difference is at least 1500 kbps or at least 25 % of the current
// target. A target of 0 is treated as 1, so any difference passes.
TEST(Abr, ChangeThreshold) {
  const struct {
    std::uint32_t target;
    std::uint32_t desired;
    bool changed;
  } cases[] = {
      {8000, 9400, false},  // 1400 and 17.5 %
      {2500, 3200, true},   // 700 but 28 %
      {7000, 8500, true},   // exactly 1500
      {10000, 8501, false}, // 1499 and 14.99 %
      {4000, 5000, true},   // exactly 25 %
      {8950, 10000, false}, // the main loop's quiet case
      {0, 2500, true},      // a target of 0 counts as 1
  };
  for (const auto& c : cases) {
    Abr abr(10000);
    abr.target_kbps = c.target;
    abr.viewers[kA] = c.desired;
    const Decision d = abr.reconsider(T0);
    EXPECT_EQ(d.changed, c.changed) << c.target << " -> " << c.desired;
    EXPECT_EQ(abr.target_kbps, c.changed ? c.desired : c.target);
    EXPECT_EQ(abr.last_change.has_value(), c.changed);
    EXPECT_EQ(zarvo_rtc::abr::passes_change_threshold(c.desired, c.target), c.changed);
  }
}

TEST(Abr, HoldsTwelveSecondsAfterAChange) {
  Abr abr(10000);
  ASSERT_EQ(abr.record_loss(kA, BAD, T0), (Decision{true, 7000}));
  EXPECT_EQ(abr.last_change, T0);

  // Within the hold every report still updates its entry, but nothing changes.
  EXPECT_FALSE(abr.record_loss(kA, GOOD, T0 + 3s).changed);
  EXPECT_EQ(abr.viewers.at(kA), 8500u);
  // Both of B's bad reports give 7000 * 0.7 = 4900, because the hold keeps the target at 7000.
  EXPECT_FALSE(abr.record_loss(kB, BAD, T0 + 4s).changed);
  EXPECT_FALSE(abr.record_loss(kB, BAD, T0 + 5s).changed);
  EXPECT_EQ(abr.viewers.at(kB), 4900u) << "repeated bad reports use the unchanged target";
  abr.viewers.erase(kB);  // viewer B left

  EXPECT_FALSE(abr.reconsider(T0 + 12s - 1ns).changed);
  EXPECT_FALSE(abr.reconsider(T0 - 1s).changed) << "a clock before the last change holds";
  EXPECT_EQ(abr.target_kbps, 7000u);

  // With B gone, A's entry of 8500 is the desired rate, and the 1500 step from 7000 passes the
  // threshold exactly at the end of the 12 s hold.
  EXPECT_EQ(abr.reconsider(T0 + 12s), (Decision{true, 8500}));
  EXPECT_EQ(abr.last_change, T0 + 12s);
  EXPECT_FALSE(abr.reconsider(T0 + 13s).changed);
}

}  // namespace
