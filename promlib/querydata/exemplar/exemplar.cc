/*
 * Thins the exemplar frames of one answer. Framer hands the rows of frames marked as exemplar to a
 * Sampler and keeps other frames as they are, while a LabelTracker gathers the label names seen on
 * the way. Frames() then takes the sampler's choice and builds one table from it, with a column
 * per tracked name. The step has to reach the sampler before the rows do, since a row's bucket is
 * fixed when it is added.
 */
#include "promlib/querydata/exemplar/exemplar.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace promlib::querydata::exemplar {

using sdk::data::Field;
using sdk::data::Frame;
using sdk::data::Time;

namespace {

// A time that does not fit 64-bit nanoseconds is clamped to the end its sign points to.
std::int64_t UnixNanos(const Time& t) {
  if (auto ns = t.UnixNano()) return *ns;
  return t.sec() < 0 ? INT64_MIN : INT64_MAX;
}

// Rounds down to a multiple of the step, also below zero, where % yields a negative remainder:
// with step 60, -1 gives r = -1, then 59, and so bucket -60. A step of zero or less makes each
// distinct time its own bucket and avoids dividing by zero.
std::int64_t BucketOf(std::int64_t ns, Duration step) {
  std::int64_t s = step.count();
  if (s <= 0) return ns;
  std::int64_t r = ns % s;
  if (r < 0) r += s;
  return ns - r;
}

// The set drops duplicate names and iterates in byte order, which gives GetNames its sorted
// result.
class SetLabelTracker final : public LabelTracker {
 public:
  void Add(const sdk::data::Labels& labels) override {
    for (const auto& [name, value] : labels) names_.emplace(name);
  }
  void AddFields(const std::vector<std::shared_ptr<Field>>& fields) override {
    for (const auto& f : fields) names_.insert(f->Name);
  }
  std::vector<std::string> GetNames() const override { return {names_.begin(), names_.end()}; }

 private:
  std::set<std::string> names_;
};

// A "resultType":"exemplar" entry at the top level of a JSON object. The
// reader writes Custom itself, so a light scan suffices; anything that is not
// an object with that exact member is not an exemplar frame.
bool CustomSaysExemplar(std::string_view json) {
  std::size_t key = json.find("\"resultType\"");
  while (key != std::string_view::npos) {
    // 12 is the length of the quoted key. Where no colon follows, the text was not a key and the
    // search goes on; the first occurrence with a colon decides.
    std::size_t i = key + 12;
    while (i < json.size() && (json[i] == ' ' || json[i] == '\n' || json[i] == '\t' || json[i] == '\r')) ++i;
    if (i < json.size() && json[i] == ':') {
      ++i;
      while (i < json.size() && (json[i] == ' ' || json[i] == '\n' || json[i] == '\t' || json[i] == '\r'))
        ++i;
      return json.substr(i, 10) == "\"exemplar\"";
    }
    key = json.find("\"resultType\"", key + 1);
  }
  return false;
}

}  // namespace

// Keeps a running mean and sum of squared deviations, so no second pass is needed. d uses the old
// mean and the last factor the new one, so the mean must be updated in between: 10, 9, 1 gives
// means 10, 9.5, 6.67 and m2_ 0, 0.5, 48.67.
void StandardDeviationSampler::Add(Exemplar ex) {
  std::int64_t bucket = BucketOf(UnixNanos(ex.Timestamp), step_);
  count_++;
  double d = ex.Value - mean_;
  mean_ += d / static_cast<double>(count_);
  m2_ += d * (ex.Value - mean_);
  buckets_[bucket].push_back(std::move(ex));
}

double StandardDeviationSampler::StandardDeviation() const {
  if (count_ < 2) return 0;
  return std::sqrt(m2_ / static_cast<double>(count_ - 1));
}

void StandardDeviationSampler::Reset() {
  step_ = Duration{0};
  buckets_.clear();
  count_ = 0;
  mean_ = 0;
  m2_ = 0;
}

std::vector<Exemplar> StandardDeviationSampler::Sample() {
  double sd = StandardDeviation();
  // Without a usable deviation there is no threshold, so a bucket yields just its highest
  // exemplar.
  bool usable = sd != 0 && !std::isnan(sd);
  std::vector<Exemplar> out;
  for (auto& [bucket, list] : buckets_) {
    std::vector<const Exemplar*> sorted;
    sorted.reserve(list.size());
    for (const auto& e : list) sorted.push_back(&e);
    // Stable, so of equal values the one added first leads.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Exemplar* a, const Exemplar* b) { return a->Value > b->Value; });
    if (sorted.empty()) continue;
    double last = sorted.front()->Value;
    out.push_back(*sorted.front());
    if (!usable) continue;
    // The distance is taken from the last one kept, not from the top: with sd 10, the values 100,
    // 85, 75, 60, 50 give 100, 75, 50.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (last - sorted[i]->Value > 2 * sd) {
        out.push_back(*sorted[i]);
        last = sorted[i]->Value;
      }
    }
  }
  // Buckets come in time order, but inside one the order is by value.
  std::stable_sort(out.begin(), out.end(),
                   [](const Exemplar& a, const Exemplar& b) { return a.Timestamp < b.Timestamp; });
  return out;
}

std::unique_ptr<Sampler> NewStandardDeviationSampler() {
  return std::make_unique<StandardDeviationSampler>();
}

std::unique_ptr<LabelTracker> NewLabelTracker() { return std::make_unique<SetLabelTracker>(); }

Framer::Framer(std::unique_ptr<Sampler> sampler)
    : sampler_(std::move(sampler)), tracker_(NewLabelTracker()) {}

bool Framer::IsExemplarFrame(const Frame& frame) {
  return frame.Meta && frame.Meta->Custom && CustomSaysExemplar(frame.Meta->Custom->bytes);
}

void Framer::AddFrame(std::shared_ptr<Frame> frame) {
  if (!frame) return;
  if (!IsExemplarFrame(*frame)) {
    passed_.push_back(std::move(frame));
    return;
  }
  AddExemplarFrame(*frame);
}

void Framer::AddExemplarFrame(const Frame& frame) {
  // The first exemplar frame lends its meta and ref id to the merged frame, even if its rows are
  // skipped below.
  if (!seen_exemplar_frame_) {
    seen_exemplar_frame_ = true;
    meta_ = frame.Meta;
    ref_id_ = frame.RefID;
  }
  if (frame.Fields.size() < 2) return;
  const Field& time = *frame.Fields[0];
  const Field& value = *frame.Fields[1];
  if (time.Type() != sdk::data::FieldType::kTime || value.Type() != sdk::data::FieldType::kFloat64) return;
  // In milliseconds; without a config the step is 0.
  double interval_ms = time.Config ? time.Config->Interval : 0;
  sampler_->SetStep(
      std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(interval_ms)));
  sdk::data::Labels series = value.Labels ? *value.Labels : sdk::data::Labels();
  tracker_->Add(series);
  // The exemplars share these columns and so keep them alive after the frame is gone; RowIdx finds
  // the row.
  std::vector<std::shared_ptr<Field>> label_fields(frame.Fields.begin() + 2, frame.Fields.end());
  tracker_->AddFields(label_fields);
  const auto& times = time.Values<Time>();
  const auto& values = value.Values<double>();
  std::size_t rows = std::min(times.size(), values.size());
  for (std::size_t j = 0; j < rows; ++j) {
    sampler_->Add(Exemplar{series, label_fields, j, values[j], times[j]});
  }
}

sdk::data::Frames Framer::Frames() {
  std::vector<Exemplar> sample = sampler_->Sample();
  sampler_->Reset();
  sdk::data::Frames out = std::move(passed_);
  passed_.clear();
  if (sample.empty()) return out;
  std::vector<std::string> names = tracker_->GetNames();
  std::vector<Time> times;
  std::vector<double> values;
  times.reserve(sample.size());
  values.reserve(sample.size());
  std::vector<std::vector<std::string>> label_columns(names.size());
  for (auto& col : label_columns) col.reserve(sample.size());
  for (const auto& ex : sample) {
    times.push_back(ex.Timestamp);
    values.push_back(ex.Value);
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      std::string text;
      bool found = false;
      // The exemplar's own string column comes before a series label of the same name; with
      // neither, the cell stays empty.
      for (const auto& f : ex.Fields) {
        if (f->Name == name && f->Type() == sdk::data::FieldType::kString && ex.RowIdx < f->Len()) {
          text = f->Values<std::string>()[ex.RowIdx];
          found = true;
          break;
        }
      }
      if (!found) {
        auto it = ex.SeriesLabels.find(name);
        if (it != ex.SeriesLabels.end()) text = it->second;
      }
      label_columns[i].push_back(std::move(text));
    }
  }
  auto frame = std::make_shared<Frame>();
  frame->Name = "exemplar";
  frame->RefID = ref_id_;
  frame->Meta = meta_;
  frame->Fields.push_back(std::make_shared<Field>("Time", std::nullopt, std::move(times)));
  frame->Fields.push_back(std::make_shared<Field>("Value", std::nullopt, std::move(values)));
  for (std::size_t i = 0; i < names.size(); ++i) {
    frame->Fields.push_back(std::make_shared<Field>(names[i], std::nullopt, std::move(label_columns[i])));
  }
  out.push_back(std::move(frame));
  return out;
}

}  // namespace promlib::querydata::exemplar
