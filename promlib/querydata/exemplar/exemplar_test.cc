/*
 * Checks the sampler with hand-made exemplars and the Framer with hand-made frames. The times are
 * offsets from a bucket start, so a case can place values in the same minute or the next, and the
 * expected values follow from the rule of two standard deviations.
 */
#include "promlib/querydata/exemplar/exemplar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace promlib::querydata::exemplar {
namespace {

using sdk::data::Field;
using sdk::data::Frame;
using sdk::data::Time;
using namespace std::chrono_literals;

constexpr std::int64_t kBase = 1700000040;  // a multiple of 60 s

Exemplar At(double v, std::int64_t sec) { return Exemplar{{}, {}, 0, v, Time::Unix(sec, 0)}; }

std::vector<double> Values(const std::vector<Exemplar>& xs) {
  std::vector<double> out;
  for (const auto& x : xs) out.push_back(x.Value);
  return out;
}

TEST(StandardDeviationSampler, TakesHighestPerBucketAndOutliers) {
  struct Case {
    std::string name;
    std::vector<Exemplar> in;
    std::vector<double> want;  // time order
  };
  // Twelve values with mean 50 and m2 5000 give sd = sqrt(5000 / 11), about 21.3. In the first
  // bucket 100 and 0 are 100 apart, more than 42.6, so both stay; the ten others sit alone in
  // their minutes.
  std::vector<Exemplar> spread{At(100, kBase), At(0, kBase + 1)};
  for (int i = 1; i <= 10; ++i) spread.push_back(At(50, kBase + 60 * i));
  std::vector<double> spread_want{100, 0};
  for (int i = 1; i <= 10; ++i) spread_want.push_back(50);
  // For 10, 9, 1 twice the deviation is about 9.87, just above the gap of 9; for 100, 9, 1 it is
  // about 110, above 99. Second 59 still belongs to the first minute and 60 opens the next.
  std::vector<Case> cases = {
      {"close values stay out", {At(10, kBase), At(9, kBase + 1), At(1, kBase + 2)}, {10}},
      {"far below the highest but sd is large", {At(100, kBase), At(9, kBase + 1), At(1, kBase + 2)}, {100}},
      {"outliers in a bucket", spread, spread_want},
      {"two buckets", {At(1, kBase), At(2, kBase + 60)}, {1, 2}},
      {"single", {At(7, kBase)}, {7}},
      {"equal values keep the first", {At(5, kBase + 3), At(5, kBase + 1), At(5, kBase + 2)}, {5}},
      {"bucket edge", {At(3, kBase + 59), At(1, kBase + 60)}, {3, 1}},
  };
  for (const auto& c : cases) {
    StandardDeviationSampler s;
    // Comes before Add, which uses the step to choose the bucket.
    s.SetStep(1min);
    for (const auto& x : c.in) s.Add(x);
    auto got = s.Sample();
    EXPECT_EQ(Values(got), c.want) << c.name;
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].Timestamp, got[i].Timestamp) << c.name;
  }
  // Equal values: the first added wins, so its time is the one kept.
  StandardDeviationSampler s;
  s.SetStep(1min);
  s.Add(At(5, kBase + 3));
  s.Add(At(5, kBase + 1));
  EXPECT_EQ(s.Sample().at(0).Timestamp, Time::Unix(kBase + 3, 0));
  EXPECT_NEAR(
      [] {
        // The squares of 3.33, 2.33 and 5.67 around the mean 6.67 sum to 48.67; halved and rooted
        // that is 4.93. Buckets play no part in it, so no step is set.
        StandardDeviationSampler t;
        for (double v : {10.0, 9.0, 1.0}) t.Add(At(v, kBase));
        return t.StandardDeviation();
      }(),
      4.93, 0.01);
  s.Reset();
  EXPECT_TRUE(s.Sample().empty());
}

// Lays out a frame as Framer reads it: time, value with the series labels, then a string column
// per exemplar label, with one entry for each of secs.
std::shared_ptr<Frame> ExemplarFrame(sdk::data::Labels series, std::vector<std::int64_t> secs,
                                     std::vector<double> values,
                                     std::vector<std::pair<std::string, std::vector<std::string>>> labels) {
  auto f = std::make_shared<Frame>();
  std::vector<Time> times;
  for (auto s : secs) times.push_back(Time::Unix(s, 0));
  f->Fields.push_back(std::make_shared<Field>("Time", std::nullopt, times));
  f->Fields[0]->Config.emplace();
  // Milliseconds, so buckets of one minute.
  f->Fields[0]->Config->Interval = 60000;
  f->Fields.push_back(std::make_shared<Field>("Value", series, values));
  for (auto& [n, v] : labels) f->Fields.push_back(std::make_shared<Field>(n, std::nullopt, v));
  f->Meta.emplace();
  f->Meta->Custom = sdk::data::RawMessage{R"({"resultType":"exemplar"})"};
  f->Meta->ExecutedQueryString = "Expr: x";
  f->RefID = "A";
  return f;
}

// The later exemplar is added first, so the time order of the result comes from sorting. The two
// fall in different minutes and both survive as the highest of their bucket.
TEST(Framer, MergesSeriesIntoOneSortedFrameWithUnionOfLabels) {
  Framer framer(NewStandardDeviationSampler());
  auto other = std::make_shared<Frame>();
  other->Name = "range";
  framer.AddFrame(other);
  framer.AddFrame(ExemplarFrame({{"job", "api"}}, {kBase + 60}, {2}, {{"trace_id", {"t2"}}}));
  framer.AddFrame(ExemplarFrame({{"job", "db"}, {"instance", "h1"}}, {kBase}, {1},
                                {{"trace_id", {"t1"}}, {"job", {"own"}}}));
  auto frames = framer.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], other);
  const Frame& ex = *frames[1];
  EXPECT_EQ(ex.Name, "exemplar");
  EXPECT_EQ(ex.RefID, "A");
  ASSERT_TRUE(ex.Meta);
  EXPECT_EQ(ex.Meta->ExecutedQueryString, "Expr: x");
  std::vector<std::string> names;
  for (const auto& f : ex.Fields) {
    names.push_back(f->Name);
    EXPECT_FALSE(f->Labels);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Time", "Value", "instance", "job", "trace_id"}));
  ASSERT_EQ(ex.Rows(), 2u);
  // Row 0 is the earlier exemplar (second series); its own "job" label wins.
  EXPECT_EQ(ex.Fields[1]->Values<double>(), (std::vector<double>{1, 2}));
  // The first series has no instance label, hence the empty cell in its row.
  EXPECT_EQ(ex.Fields[2]->Values<std::string>(), (std::vector<std::string>{"h1", ""}));
  EXPECT_EQ(ex.Fields[3]->Values<std::string>(), (std::vector<std::string>{"own", "api"}));
  EXPECT_EQ(ex.Fields[4]->Values<std::string>(), (std::vector<std::string>{"t1", "t2"}));
}

// An exemplar frame without rows gives an empty sample, so no merged frame is appended and the
// marked frame itself disappears.
TEST(Framer, NoExemplarsLeavesFramesAlone) {
  Framer framer(NewStandardDeviationSampler());
  auto plain = std::make_shared<Frame>();
  plain->Meta.emplace();
  plain->Meta->Custom = sdk::data::RawMessage{R"({"resultType":"matrix"})"};
  framer.AddFrame(plain);
  framer.AddFrame(ExemplarFrame({{"job", "api"}}, {}, {}, {}));
  auto frames = framer.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], plain);
}

}  // namespace
}  // namespace promlib::querydata::exemplar
