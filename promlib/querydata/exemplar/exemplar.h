// Thinning of exemplar answers: per time bucket of one step, the highest
// exemplar and those that stand out by more than two standard deviations
// (taken over the whole answer), merged into one time-ordered frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sdk/data/frame.h"

namespace promlib::querydata::exemplar {

using Duration = std::chrono::nanoseconds;

struct Exemplar {
  sdk::data::Labels SeriesLabels;
  // The exemplar label fields of the frame it was read from.
  std::vector<std::shared_ptr<sdk::data::Field>> Fields;
  std::size_t RowIdx = 0;
  double Value = 0;
  sdk::data::Time Timestamp;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual void Add(Exemplar ex) = 0;
  virtual void Reset() = 0;
  virtual std::vector<Exemplar> Sample() = 0;
  virtual void SetStep(Duration step) = 0;
};

using SamplerFactory = std::function<std::unique_ptr<Sampler>()>;

class StandardDeviationSampler final : public Sampler {
 public:
  void Add(Exemplar ex) override;
  void Reset() override;
  std::vector<Exemplar> Sample() override;
  void SetStep(Duration step) override { step_ = step; }
  // Over everything added: sqrt(m2 / (count - 1)), 0 below two values.
  double StandardDeviation() const;

 private:
  Duration step_{0};
  std::map<std::int64_t, std::vector<Exemplar>> buckets_;  // bucket start (ns) -> exemplars
  std::int64_t count_ = 0;
  double mean_ = 0;
  double m2_ = 0;
};

std::unique_ptr<Sampler> NewStandardDeviationSampler();

class LabelTracker {
 public:
  virtual ~LabelTracker() = default;
  virtual void Add(const sdk::data::Labels& labels) = 0;
  virtual void AddFields(const std::vector<std::shared_ptr<sdk::data::Field>>& fields) = 0;
  // Sorted in ascending byte order.
  virtual std::vector<std::string> GetNames() const = 0;
};

std::unique_ptr<LabelTracker> NewLabelTracker();

// Collects the frames of one answer: exemplar frames go to the sampler,
// everything else passes through in order.
class Framer {
 public:
  explicit Framer(std::unique_ptr<Sampler> sampler);
  // An exemplar frame has meta Custom "resultType" "exemplar".
  static bool IsExemplarFrame(const sdk::data::Frame& frame);
  void AddFrame(std::shared_ptr<sdk::data::Frame> frame);
  // The passed-through frames, then one "exemplar" frame unless the sample
  // is empty. Resets the sampler.
  sdk::data::Frames Frames();

 private:
  void AddExemplarFrame(const sdk::data::Frame& frame);

  sdk::data::Frames passed_;
  std::unique_ptr<Sampler> sampler_;
  std::unique_ptr<LabelTracker> tracker_;
  sdk::data::Boxed<sdk::data::FrameMeta> meta_;
  std::string ref_id_;
  bool seen_exemplar_frame_ = false;
};

}  // namespace promlib::querydata::exemplar
