/*
 * Implements a frame as a list of shared columns, where a row is whatever the columns hold at one
 * index. Row edits therefore fan out to every field, and nothing stores a row count: RowLen
 * derives it and reports columns that disagree. Filtering builds on EmptyCopy, RowCopy and
 * AppendRow, while the time series schema is worked out from column types alone. StringTable
 * renders a frame as text, and the free MarshalArrow encodes a list of frames.
 */
#include "sdk/data/frame.h"

#include <algorithm>

#include "sdk/core/format.h"

namespace sdk::data {

using sdk::core::Error;
using sdk::core::NewError;
using sdk::core::Result;

std::string_view String(TimeSeriesType t) {
  switch (t) {
    case TimeSeriesType::kLong:
      return "long";
    case TimeSeriesType::kWide:
      return "wide";
    default:
      return "not";
  }
}

// The fields are shared, not copied, so a caller that keeps a pointer sees later changes. Null
// fields and unequal lengths are accepted here and only reported by RowLen.
std::shared_ptr<Frame> NewFrame(std::string name, std::vector<std::shared_ptr<Field>> fields) {
  auto f = std::make_shared<Frame>();
  f->Name = std::move(name);
  f->Fields = std::move(fields);
  return f;
}

namespace {
// Runs before any column is touched, so a row of the wrong width leaves the frame as it was. Only
// the count is compared, not the value types.
void CheckRowValues(const Frame& f, const std::vector<Value>& values) {
  if (values.size() != f.Fields.size()) {
    throw ContractViolation("row has " + std::to_string(values.size()) + " values but frame has " +
                            std::to_string(f.Fields.size()) + " fields");
  }
}
}  // namespace

void Frame::AppendRow(const std::vector<Value>& values) {
  CheckRowValues(*this, values);
  for (std::size_t i = 0; i < Fields.size(); i++) Fields[i]->Append(values[i]);
}

void Frame::InsertRow(std::size_t row, const std::vector<Value>& values) {
  CheckRowValues(*this, values);
  for (std::size_t i = 0; i < Fields.size(); i++) Fields[i]->Insert(row, values[i]);
}

void Frame::SetRow(std::size_t row, const std::vector<Value>& values) {
  CheckRowValues(*this, values);
  for (std::size_t i = 0; i < Fields.size(); i++) Fields[i]->Set(row, values[i]);
}

void Frame::DeleteRow(std::size_t row) {
  for (auto& f : Fields) f->Delete(row);
}

void Frame::Extend(std::size_t n) {
  for (auto& f : Fields) f->Extend(n);
}

void Frame::Clear() {
  for (auto& f : Fields) f->Clear();
}

void Frame::SetRowCapacity(std::size_t n) {
  for (auto& f : Fields) {
    // Null fields and fields without a column are skipped here, whereas the row methods need every
    // field to be present.
    if (f && f->HasColumn()) f->Grow(n);
  }
}

std::vector<Value> Frame::RowCopy(std::size_t row) const {
  std::vector<Value> out;
  out.reserve(Fields.size());
  for (const auto& f : Fields) out.push_back(f->CopyAt(row));
  return out;
}

// Trusts the first field alone and gives 0 when it is missing; use RowLen where the columns may
// differ in length.
std::size_t Frame::Rows() const {
  if (Fields.empty() || !Fields[0]) return 0;
  return Fields[0]->Len();
}

Result<std::size_t> Frame::RowLen() const {
  if (Fields.empty()) return std::size_t{0};
  std::size_t n = 0;
  for (std::size_t i = 0; i < Fields.size(); i++) {
    // Checked before Len is called on the field. A frame without fields never gets here and counts
    // as 0 rows.
    if (!Fields[i] || !Fields[i]->HasColumn()) {
      return NewError("frame's field at index " + std::to_string(i) + " is nil");
    }
    if (i == 0) {
      // Field 0 sets the length the rest must match: lengths 3, 3, 2 fail at field 2.
      n = Fields[0]->Len();
    } else if (Fields[i]->Len() != n) {
      return NewError("frame has different field lengths, field 0 is len " + std::to_string(n) +
                      " but field " + std::to_string(i) + " is len " + std::to_string(Fields[i]->Len()));
    }
  }
  return n;
}

// Carries over the name, RefID and each field's type, name and labels, with zero rows. Meta is not
// copied.
std::shared_ptr<Frame> Frame::EmptyCopy() const {
  auto out = std::make_shared<Frame>();
  out->Name = Name;
  out->RefID = RefID;
  out->Fields.reserve(Fields.size());
  for (const auto& f : Fields) {
    auto nf = std::make_shared<Field>(f->Type(), 0);
    nf->Name = f->Name;
    nf->Labels = Labels::Copy(f->Labels);
    out->Fields.push_back(std::move(nf));
  }
  return out;
}

// Builds a new frame and leaves this one unchanged. The filter sees one value of the chosen field
// per row, in row order, and its first error ends the run and drops the rows kept so far. A field
// index out of range throws, but only once there is a row to read.
Result<std::shared_ptr<Frame>> Frame::FilterRowsByField(
    std::size_t field, const std::function<Result<bool>(const Value&)>& filter) const {
  auto out = EmptyCopy();
  auto n = RowLen();
  if (!n.ok()) return n.error();
  for (std::size_t i = 0; i < *n; i++) {
    auto keep = filter(Fields.at(field)->At(i));
    if (!keep.ok()) return keep.error();
    if (*keep) out->AppendRow(RowCopy(i));
  }
  return out;
}

// Indices come out in column order, which lets TimeSeriesSchema take the first one as the time
// column.
std::vector<int> Frame::TypeIndices(std::initializer_list<FieldType> types) const {
  std::vector<int> out;
  for (std::size_t i = 0; i < Fields.size(); i++) {
    if (std::find(types.begin(), types.end(), Fields[i]->Type()) != types.end())
      out.push_back(static_cast<int>(i));
  }
  return out;
}

Error Frame::SetFieldNames(const std::vector<std::string>& names) {
  // Checked up front so that either all fields are renamed or none.
  if (names.size() != Fields.size()) {
    return NewError("can not set field names, number of names " + std::to_string(names.size()) +
                    " does not match frame field length " + std::to_string(Fields.size()));
  }
  for (std::size_t i = 0; i < names.size(); i++) Fields[i]->Name = names[i];
  return {};
}

// The first exact match wins when names repeat. The returned pointer shares the frame's own field,
// so edits through it change the frame.
std::pair<std::shared_ptr<Field>, int> Frame::FieldByName(std::string_view name) const {
  for (std::size_t i = 0; i < Fields.size(); i++) {
    if (Fields[i] && Fields[i]->Name == name) return {Fields[i], static_cast<int>(i)};
  }
  return {nullptr, -1};
}

std::pair<FrameType, FrameTypeVersion> Frame::TypeInfo() const {
  // Without Meta the pair holds value-initialized members, so callers need no separate check.
  if (!Meta) return {};
  return {Meta->Type, Meta->TypeVersion};
}

void Frame::AppendNotices(std::vector<Notice> notices) {
  // Meta is created on demand; existing notices stay, and new ones go after them.
  if (!Meta) Meta.emplace();
  for (auto& n : notices) Meta->Notices.push_back(std::move(n));
}

TimeSeriesSchema Frame::TimeSeriesSchema() const {
  // The qualified name is needed because the member function of the same name hides the type
  // inside this scope.
  sdk::data::TimeSeriesSchema s;
  if (Fields.empty()) return s;
  auto times = TypeIndices({FieldType::kTime, FieldType::kNullableTime});
  if (times.empty()) return s;
  // Only the first time column becomes the index. Any further one is neither index nor factor, so
  // the loop below counts it as a value.
  s.TimeIndex = times[0];
  s.TimeIsNullable = Fields[times[0]]->Nullable();
  s.FactorIndices = TypeIndices(
      {FieldType::kString, FieldType::kNullableString, FieldType::kBool, FieldType::kNullableBool});
  for (int i = 0; i < static_cast<int>(Fields.size()); i++) {
    if (i == s.TimeIndex) continue;
    if (std::find(s.FactorIndices.begin(), s.FactorIndices.end(), i) != s.FactorIndices.end()) continue;
    s.ValueIndices.push_back(i);
  }
  // Without a value column Type keeps its default, although the time and factor indices are
  // already filled in.
  if (s.ValueIndices.empty()) return s;
  // Columns time, string, float64 give long, with factor 1 and value 2; time, float64 alone give
  // wide.
  s.Type = s.FactorIndices.empty() ? TimeSeriesType::kWide : TimeSeriesType::kLong;
  return s;
}

namespace {

std::string Cell(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Time>) {
          return x.String();
        } else if constexpr (std::is_same_v<T, RawMessage>) {
          return x.bytes;
        } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
          // Shows the item's number, as the value carries no item name.
          return std::to_string(static_cast<unsigned>(x));
        } else if constexpr (std::is_floating_point_v<T>) {
          return sdk::core::FormatFloat(static_cast<double>(x), 21);
        } else {
          // Takes the integer types. The 8-bit ones are promoted to int, so they print as numbers
          // and not as characters.
          return std::to_string(x);
        }
      },
      v);
}

}  // namespace

Result<std::string> Frame::StringTable(int max_fields, int max_rows) const {
  // The last column of a cut table is the "..." marker, so a limit of 1 would leave no room for a
  // real field. Zero and negative limits show every field.
  if (max_fields == 1) {
    return NewError("maxFields must be less than 0 (unlimited) or greather than 2, got " +
                    std::to_string(max_fields));
  }
  auto rl = RowLen();
  if (!rl.ok()) return rl.error();
  const std::size_t rows = *rl;
  const std::size_t nf = Fields.size();
  std::size_t cols = nf;
  bool cut_fields = max_fields > 0 && static_cast<std::size_t>(max_fields) < nf;
  if (cut_fields) cols = static_cast<std::size_t>(max_fields);

  // Header cells have several lines; every cell is padded to its column width.
  std::vector<std::vector<std::string>> header(cols);
  for (std::size_t c = 0; c < cols; c++) {
    if (cut_fields && c == cols - 1) {
      // With 5 fields and a limit of 3, columns 0 and 1 are real and the third reads "...+3
      // field...", as it stands for fields 2 to 4.
      header[c] = {"...+" + std::to_string(nf - c) + " field..."};
      continue;
    }
    const auto& f = *Fields[c];
    header[c] = {"Name: " + f.Name, "Labels: " + (f.Labels ? f.Labels->String() : std::string()),
                 "Type: " + String(f.Type())};
  }
  std::vector<std::vector<std::string>> body;
  std::size_t shown = rows;
  bool cut_rows = false;
  if (max_rows >= 0 && static_cast<std::size_t>(max_rows) < rows) {
    // The marker row counts toward the limit: 10 rows with a limit of 4 show 3 rows and one of
    // "...". A limit of 0 shows neither rows nor marker, and a negative one shows all rows.
    shown = max_rows == 0 ? 0 : static_cast<std::size_t>(max_rows) - 1;
    cut_rows = max_rows != 0;
  }
  for (std::size_t r = 0; r < shown; r++) {
    std::vector<std::string> line(cols);
    for (std::size_t c = 0; c < cols; c++) {
      line[c] = (cut_fields && c == cols - 1) ? "..." : Cell(Fields[c]->At(r));
    }
    body.push_back(std::move(line));
  }
  if (cut_rows) body.emplace_back(cols, "...");

  // Widths must cover header and body before anything is printed, because the padding in row
  // subtracts a cell's size from its width and would wrap around if a cell were wider. Sizes are
  // in bytes.
  std::vector<std::size_t> width(cols, 0);
  std::size_t header_lines = 0;
  for (std::size_t c = 0; c < cols; c++) {
    for (const auto& l : header[c]) width[c] = std::max(width[c], l.size());
    header_lines = std::max(header_lines, header[c].size());
  }
  for (const auto& line : body) {
    for (std::size_t c = 0; c < cols; c++) width[c] = std::max(width[c], line[c].size());
  }
  std::string out = "Name: " + Name + "\n";
  // Gives the full dimensions, even when the table below is cut.
  out += "Dimensions: " + std::to_string(nf) + " Fields by " + std::to_string(rows) + " Rows\n";
  auto rule = [&] {
    out += '+';
    // The 2 extra dashes match the space on either side of a cell.
    for (std::size_t c = 0; c < cols; c++) out += std::string(width[c] + 2, '-') + '+';
    out += '\n';
  };
  auto row = [&](const std::vector<std::string>& cells) {
    out += '|';
    for (std::size_t c = 0; c < cols; c++)
      out += ' ' + cells[c] + std::string(width[c] - cells[c].size(), ' ') + " |";
    out += '\n';
  };
  rule();
  for (std::size_t l = 0; l < header_lines; l++) {
    std::vector<std::string> cells(cols);
    // The marker column has one header line where the others have three, so its remaining lines
    // are blank.
    for (std::size_t c = 0; c < cols; c++) cells[c] = l < header[c].size() ? header[c][l] : "";
    row(cells);
  }
  rule();
  for (const auto& line : body) row(line);
  // With no body the rule under the header already closes the table.
  if (!body.empty()) rule();
  return out;
}

// Gives one encoded string per frame, in input order. The first null or failing frame ends the
// call with an error, and the frames already encoded are dropped.
Result<std::vector<std::string>> MarshalArrow(const Frames& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& f : frames) {
    if (!f) return NewError("frame can not be nil");
    auto b = f->MarshalArrow();
    if (!b.ok()) return b.error();
    out.push_back(std::move(*b));
  }
  return out;
}

}  // namespace sdk::data
