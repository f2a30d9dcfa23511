// Frame: a named table of fields of equal length, with its Arrow IPC and JSON
// encodings. This header pulls in the whole public model of sdk/data.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/error.h"
#include "sdk/core/result.h"
#include "sdk/data/config.h"
#include "sdk/data/field.h"
#include "sdk/data/field_type.h"
#include "sdk/data/labels.h"

namespace sdk::data {

enum class TimeSeriesType { kNot = 0, kLong = 1, kWide = 2 };
std::string_view String(TimeSeriesType t);  // "not", "long", "wide"

struct TimeSeriesSchema {
  TimeSeriesType Type = TimeSeriesType::kNot;
  int TimeIndex = 0;
  bool TimeIsNullable = false;
  std::vector<int> ValueIndices;
  std::vector<int> FactorIndices;
};

// Which parts of a frame's JSON to write.
enum class FrameInclude : int { kAll = 1, kDataOnly = 2, kSchemaOnly = 3 };

class Frame {
 public:
  std::string Name;
  std::vector<std::shared_ptr<Field>> Fields;
  std::string RefID;
  Boxed<FrameMeta> Meta;

  // Row operations: one value per field, in field order.
  void AppendRow(const std::vector<Value>& values);
  void InsertRow(std::size_t row, const std::vector<Value>& values);
  void SetRow(std::size_t row, const std::vector<Value>& values);
  void DeleteRow(std::size_t row);
  void Extend(std::size_t n);
  void Clear();
  void SetRowCapacity(std::size_t n);
  std::vector<Value> RowCopy(std::size_t row) const;

  Value At(std::size_t field, std::size_t row) const { return Fields.at(field)->At(row); }
  Value CopyAt(std::size_t field, std::size_t row) const { return Fields.at(field)->CopyAt(row); }
  bool NilAt(std::size_t field, std::size_t row) const { return Fields.at(field)->NilAt(row); }
  void Set(std::size_t field, std::size_t row, const Value& v) { Fields.at(field)->Set(row, v); }
  void SetConcrete(std::size_t field, std::size_t row, const Value& v) {
    Fields.at(field)->SetConcrete(row, v);
  }
  std::pair<Value, bool> ConcreteAt(std::size_t field, std::size_t row) const {
    return Fields.at(field)->ConcreteAt(row);
  }
  sdk::core::Result<double> FloatAt(std::size_t field, std::size_t row) const {
    return Fields.at(field)->FloatAt(row);
  }

  // Length of the first field (0 without fields).
  std::size_t Rows() const;
  // The common length of all fields, or an error naming the first mismatch
  // or an absent field.
  sdk::core::Result<std::size_t> RowLen() const;

  // Same name, refId, field names, types and (copied) labels; no rows, meta or config.
  std::shared_ptr<Frame> EmptyCopy() const;
  sdk::core::Result<std::shared_ptr<Frame>> FilterRowsByField(
      std::size_t field, const std::function<sdk::core::Result<bool>(const Value&)>& filter) const;
  std::vector<int> TypeIndices(std::initializer_list<FieldType> types) const;
  Frame& SetMeta(FrameMeta m) {
    Meta = std::move(m);
    return *this;
  }
  Frame& SetRefID(std::string id) {
    RefID = std::move(id);
    return *this;
  }
  sdk::core::Error SetFieldNames(const std::vector<std::string>& names);
  // The first field named exactly name, and its index; {nullptr, -1} if none.
  std::pair<std::shared_ptr<Field>, int> FieldByName(std::string_view name) const;
  std::pair<FrameType, FrameTypeVersion> TypeInfo() const;
  void AppendNotices(std::vector<Notice> notices);
  sdk::data::TimeSeriesSchema TimeSeriesSchema() const;
  // Human-readable dump; max_fields/max_rows < 0 mean unlimited.
  sdk::core::Result<std::string> StringTable(int max_fields, int max_rows) const;

  // The Arrow IPC file of this frame.
  sdk::core::Result<std::string> MarshalArrow() const;
  // {"schema":...,"data":...}
  sdk::core::Result<std::string> MarshalJSON() const;
  // Replaces this frame's contents with the decoded frame.
  sdk::core::Error UnmarshalJSON(std::string_view json);
};

using Frames = std::vector<std::shared_ptr<Frame>>;

std::shared_ptr<Frame> NewFrame(std::string name, std::vector<std::shared_ptr<Field>> fields = {});

// One Arrow file per frame; an absent frame fails with "frame can not be nil".
sdk::core::Result<std::vector<std::string>> MarshalArrow(const Frames& frames);

// Appends the frame's JSON object to out. On error out is left as it was.
sdk::core::Error AppendFrameJSON(std::string& out, const Frame& frame,
                                 FrameInclude include = FrameInclude::kAll);
sdk::core::Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include);
// A JSON array of frame objects; nothing at all for an absent list.
sdk::core::Error AppendFramesJSON(std::string& out, const Frames* frames);
sdk::core::Result<std::string> MarshalJSON(const Frames& frames);
sdk::core::Result<std::shared_ptr<Frame>> FrameFromJSON(std::string_view json);
sdk::core::Result<Frames> FramesFromJSON(std::string_view json);

}  // namespace sdk::data
