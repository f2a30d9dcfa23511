// Arrow IPC file writer for frames. The layout is computed first (buffer
// sizes, null counts, metadata), then the file is written into one string
// reserved to its exact size, copying column bytes straight from the typed
// vectors. The flatbuffers tables come from our own schema files (fbs/).
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "sdk/core/format.h"
#include "sdk/data/File_generated.h"
#include "sdk/data/Message_generated.h"
#include "sdk/data/Schema_generated.h"
#include "sdk/data/frame.h"
#include "sdk/data/json_internal.h"

namespace sdk::data {
namespace {

namespace fb = org::apache::arrow::flatbuf;
using sdk::core::Error;
using sdk::core::NewError;
using sdk::core::Result;

constexpr std::size_t kAlign = 8;
constexpr std::size_t Pad(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
constexpr char kMagic[] = "ARROW1";
constexpr char kZeros[kAlign] = {};

template <class S>
struct Elem {
  using Type = S;
  static constexpr bool kNullable = false;
};
template <class T>
struct Elem<std::optional<T>> {
  using Type = T;
  static constexpr bool kNullable = true;
};

enum class Layout { kFixed, kBool, kVarBinary };

// Everything the metadata needs to know about one column before the body is written.
struct ColumnPlan {
  const Field* field = nullptr;
  Layout layout = Layout::kFixed;
  std::size_t width = 0;  // bytes per value for kFixed
  std::size_t null_count = 0;
  std::size_t data_bytes = 0;  // kVarBinary payload
  std::string labels_json, config_json;
  bool has_labels = false, has_config = false;
  // Buffers in body order: validity, then values (or offsets, data).
  std::size_t validity_len = 0;
  std::size_t buf_len[2] = {0, 0};
  std::size_t nbufs = 1;
};

template <class S>
Error PlanColumn(const std::vector<S>& vec, ColumnPlan* p) {
  using E = typename Elem<S>::Type;
  if constexpr (std::is_same_v<E, bool>) {
    p->layout = Layout::kBool;
  } else if constexpr (std::is_same_v<E, std::string> || std::is_same_v<E, RawMessage>) {
    p->layout = Layout::kVarBinary;
  } else if constexpr (std::is_same_v<E, Time>) {
    p->width = 8;
  } else {
    p->width = sizeof(E);
  }
  constexpr bool kVar = std::is_same_v<E, std::string> || std::is_same_v<E, RawMessage>;
  if constexpr (Elem<S>::kNullable || kVar) {
    for (const auto& v : vec) {
      if constexpr (Elem<S>::kNullable) {
        if (!v) {
          p->null_count++;
          continue;
        }
      }
      if constexpr (std::is_same_v<E, std::string>) {
        if constexpr (Elem<S>::kNullable)
          p->data_bytes += v->size();
        else
          p->data_bytes += v.size();
      } else if constexpr (std::is_same_v<E, RawMessage>) {
        if constexpr (Elem<S>::kNullable)
          p->data_bytes += v->bytes.size();
        else
          p->data_bytes += v.bytes.size();
      }
    }
  }
  std::size_t n = vec.size();
  if (p->null_count > 0) p->validity_len = (n + 7) / 8;
  switch (p->layout) {
    case Layout::kFixed:
      p->buf_len[0] = n * p->width;
      break;
    case Layout::kBool:
      p->buf_len[0] = (n + 7) / 8;
      break;
    case Layout::kVarBinary:
      if (p->data_bytes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return NewError("field " + sdk::core::Quote(p->field->Name) +
                        " holds more than 2 GiB of text, which one arrow binary column cannot carry");
      }
      p->buf_len[0] = (n + 1) * 4;
      p->buf_len[1] = p->data_bytes;
      p->nbufs = 2;
      break;
  }
  return {};
}

// Appends the bytes of a run of values produced by gen(i, out) in chunks, so
// converted columns never need a second full-size buffer.
template <class T, class Gen>
void AppendConverted(std::string& out, std::size_t n, Gen gen) {
  constexpr std::size_t kChunk = 512;
  T buf[kChunk];
  for (std::size_t i = 0; i < n; i += kChunk) {
    std::size_t m = std::min(kChunk, n - i);
    for (std::size_t k = 0; k < m; k++) buf[k] = gen(i + k);
    out.append(reinterpret_cast<const char*>(buf), m * sizeof(T));
  }
}

template <class Pred>
void AppendBits(std::string& out, std::size_t n, Pred bit) {
  constexpr std::size_t kChunk = 4096;
  unsigned char buf[kChunk];
  std::size_t nbytes = (n + 7) / 8;
  for (std::size_t b0 = 0; b0 < nbytes; b0 += kChunk) {
    std::size_t m = std::min(kChunk, nbytes - b0);
    for (std::size_t b = 0; b < m; b++) {
      unsigned char byte = 0;
      std::size_t base = (b0 + b) * 8;
      for (std::size_t k = 0; k < 8 && base + k < n; k++)
        byte |= static_cast<unsigned char>(bit(base + k)) << k;
      buf[b] = byte;
    }
    out.append(reinterpret_cast<const char*>(buf), m);
  }
}

void AppendPadding(std::string& out, std::size_t written) { out.append(kZeros, Pad(written) - written); }

template <class S>
Error WriteColumn(std::string& out, const std::vector<S>& vec, const ColumnPlan& p) {
  using E = typename Elem<S>::Type;
  constexpr bool kNullable = Elem<S>::kNullable;
  const std::size_t n = vec.size();
  if (p.validity_len > 0) {
    if constexpr (kNullable) AppendBits(out, n, [&](std::size_t i) { return vec[i].has_value(); });
    AppendPadding(out, p.validity_len);
  }
  // By value for bool, whose std::vector hands out proxies, not references.
  using Ref = std::conditional_t<std::is_same_v<E, bool>, E, const E&>;
  auto get = [&](std::size_t i) -> Ref {
    if constexpr (kNullable) {
      static const E kZero{};
      return vec[i] ? *vec[i] : kZero;
    } else {
      return vec[i];
    }
  };
  if constexpr (std::is_same_v<E, bool>) {
    AppendBits(out, n, [&](std::size_t i) {
      if constexpr (kNullable)
        return vec[i].value_or(false);
      else
        return static_cast<bool>(vec[i]);
    });
  } else if constexpr (std::is_same_v<E, Time>) {
    // Null slots hold 0, not the zero instant (which has no nanosecond count).
    auto present = [&](std::size_t i) -> const Time* {
      if constexpr (kNullable)
        return vec[i] ? &*vec[i] : nullptr;
      else
        return &vec[i];
    };
    // One pass: convert with wrapping arithmetic and note any instant whose
    // seconds might not fit; only then look for the offending row.
    constexpr std::int64_t kSafeSec = 9223372035;
    bool maybe_out = false;
    AppendConverted<std::int64_t>(out, n, [&](std::size_t i) -> std::int64_t {
      const Time* t = present(i);
      if (!t) return 0;
      maybe_out |= static_cast<std::uint64_t>(t->sec + kSafeSec) > static_cast<std::uint64_t>(2 * kSafeSec);
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(t->sec) * 1000000000u +
                                       static_cast<std::uint64_t>(t->nsec));
    });
    if (maybe_out) {
      for (std::size_t i = 0; i < n; i++) {
        const Time* t = present(i);
        if (t && !t->UnixNano()) {
          return NewError("time value " + t->String() + " at row " + std::to_string(i) + " of field " +
                          sdk::core::Quote(p.field->Name) +
                          " is outside the arrow nanosecond timestamp range");
        }
      }
    }
  } else if constexpr (std::is_same_v<E, std::string> || std::is_same_v<E, RawMessage>) {
    auto bytes = [&](std::size_t i) -> std::string_view {
      if constexpr (std::is_same_v<E, std::string>)
        return get(i);
      else
        return get(i).bytes;
    };
    std::int32_t off = 0;
    out.append(reinterpret_cast<const char*>(&off), 4);
    AppendConverted<std::int32_t>(out, n, [&](std::size_t i) {
      off += static_cast<std::int32_t>(bytes(i).size());
      return off;
    });
    AppendPadding(out, p.buf_len[0]);
    for (std::size_t i = 0; i < n; i++) {
      auto b = bytes(i);
      out.append(b.data(), b.size());
    }
    AppendPadding(out, p.buf_len[1]);
    return {};
  } else if constexpr (kNullable) {
    AppendConverted<E>(out, n, get);
  } else {
    out.append(reinterpret_cast<const char*>(vec.data()), n * sizeof(E));
  }
  AppendPadding(out, p.buf_len[0]);
  return {};
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> KeyValues(
    flatbuffers::FlatBufferBuilder& b, const std::vector<std::pair<std::string_view, std::string_view>>& kv) {
  std::vector<flatbuffers::Offset<fb::KeyValue>> items;
  items.reserve(kv.size());
  for (const auto& [k, v] : kv) {
    auto ko = b.CreateString(k.data(), k.size());
    auto vo = b.CreateString(v.data(), v.size());
    items.push_back(fb::CreateKeyValue(b, ko, vo));
  }
  return b.CreateVector(items);
}

flatbuffers::Offset<fb::Schema> BuildSchema(flatbuffers::FlatBufferBuilder& b, const Frame& frame,
                                            std::span<const ColumnPlan> plans, std::string_view meta_json) {
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  fields.reserve(plans.size());
  for (const auto& p : plans) {
    const Field& f = *p.field;
    auto name = b.CreateString(f.Name);
    fb::Type type_type = fb::Type::NONE;
    flatbuffers::Offset<void> type;
    FieldType t = NonNullableType(f.Type());
    switch (t) {
      case FieldType::kInt8:
      case FieldType::kInt16:
      case FieldType::kInt32:
      case FieldType::kInt64:
        type_type = fb::Type::Int;
        type = fb::CreateInt(b, static_cast<int>(p.width * 8), true).Union();
        break;
      case FieldType::kUint8:
      case FieldType::kUint16:
      case FieldType::kUint32:
      case FieldType::kUint64:
      case FieldType::kEnum:
        type_type = fb::Type::Int;
        type = fb::CreateInt(b, static_cast<int>(p.width * 8), false).Union();
        break;
      case FieldType::kFloat32:
      case FieldType::kFloat64:
        type_type = fb::Type::FloatingPoint;
        type = fb::CreateFloatingPoint(
                   b, t == FieldType::kFloat32 ? fb::Precision::SINGLE : fb::Precision::DOUBLE)
                   .Union();
        break;
      case FieldType::kString:
        type_type = fb::Type::Utf8;
        type = fb::CreateUtf8(b).Union();
        break;
      case FieldType::kBool:
        type_type = fb::Type::Bool;
        type = fb::CreateBool(b).Union();
        break;
      case FieldType::kTime:
        type_type = fb::Type::Timestamp;
        type = fb::CreateTimestamp(b, fb::TimeUnit::NANOSECOND).Union();
        break;
      case FieldType::kJSON:
        type_type = fb::Type::Binary;
        type = fb::CreateBinary(b).Union();
        break;
      default:
        break;
    }
    std::vector<std::pair<std::string_view, std::string_view>> kv;
    if (p.has_config) kv.emplace_back("config", p.config_json);
    if (p.has_labels) kv.emplace_back("labels", p.labels_json);
    kv.emplace_back("tstype", FrontendTypeName(f.Type()));
    auto md = KeyValues(b, kv);
    auto children = b.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{});
    fields.push_back(fb::CreateField(b, name, f.Nullable(), type_type, type, 0, children, md));
  }
  auto fields_vec = b.CreateVector(fields);
  std::vector<std::pair<std::string_view, std::string_view>> kv;
  if (frame.Meta) kv.emplace_back("meta", meta_json);
  kv.emplace_back("name", frame.Name);
  kv.emplace_back("refId", frame.RefID);
  auto md = KeyValues(b, kv);
  return fb::CreateSchema(b, fb::Endianness::Little, fields_vec, md);
}

// Continuation marker, metadata length and the padded flatbuffer.
void AppendMessage(std::string& out, const flatbuffers::FlatBufferBuilder& b) {
  std::size_t size = b.GetSize();
  std::int32_t len = static_cast<std::int32_t>(Pad(size));
  std::uint32_t marker = 0xFFFFFFFFu;
  out.append(reinterpret_cast<const char*>(&marker), 4);
  out.append(reinterpret_cast<const char*>(&len), 4);
  out.append(reinterpret_cast<const char*>(b.GetBufferPointer()), size);
  AppendPadding(out, size);
}

}  // namespace

Result<std::string> Frame::MarshalArrow() const {
  auto rows = RowLen();
  if (!rows.ok()) return rows.error();
  const std::size_t n = *rows;

  // Plans and JSON texts are reused per thread, like the builders below: a
  // query answer can be tens of thousands of small frames, and growing these
  // strings afresh for each was a large share of encoding one.
  thread_local std::vector<ColumnPlan> plan_store;
  thread_local std::string meta_json;
  if (plan_store.size() < Fields.size()) plan_store.resize(Fields.size());
  const std::span<ColumnPlan> plans(plan_store.data(), Fields.size());
  for (std::size_t i = 0; i < Fields.size(); i++) {
    ColumnPlan& p = plans[i];
    p.labels_json.clear();
    p.config_json.clear();
    p = ColumnPlan{.labels_json = std::move(p.labels_json), .config_json = std::move(p.config_json)};
    const Field& f = *Fields[i];
    p.field = &f;
    if (auto err = std::visit(
            [&](const auto& vec) -> Error {
              if constexpr (std::is_same_v<std::decay_t<decltype(vec)>, std::monostate>) {
                return NewError("unsupported type for conversion to arrow: <nil>");
              } else {
                return PlanColumn(vec, &p);
              }
            },
            f.column())) {
      return err;
    }
    if (f.Labels) {
      p.has_labels = true;
      f.Labels->AppendJSON(p.labels_json);
    }
    if (f.Config) {
      p.has_config = true;
      if (auto err = AppendJSON(p.config_json, *f.Config)) return err;
    }
  }
  meta_json.clear();
  if (Meta) {
    if (auto err = AppendJSON(meta_json, *Meta)) return err;
  }

  // Builders are reused per thread: their buffers survive Clear(), which
  // saves several allocations per frame when many small frames are encoded.
  thread_local flatbuffers::FlatBufferBuilder schema_msg(4096), batch_msg(1024), footer(4096);
  schema_msg.Clear();
  batch_msg.Clear();
  footer.Clear();
  schema_msg.Finish(fb::CreateMessage(schema_msg, fb::MetadataVersion::V5, fb::MessageHeader::Schema,
                                      BuildSchema(schema_msg, *this, plans, meta_json).Union(), 0));

  // Record batch metadata: one node per column, buffers in body order.
  const bool has_batch = n > 0;
  std::size_t body_len = 0;
  if (has_batch) {
    std::vector<fb::FieldNode> nodes;
    std::vector<fb::Buffer> buffers;
    nodes.reserve(plans.size());
    for (const auto& p : plans) {
      nodes.emplace_back(static_cast<std::int64_t>(n), static_cast<std::int64_t>(p.null_count));
      buffers.emplace_back(static_cast<std::int64_t>(body_len), static_cast<std::int64_t>(p.validity_len));
      body_len += Pad(p.validity_len);
      for (std::size_t k = 0; k < p.nbufs; k++) {
        buffers.emplace_back(static_cast<std::int64_t>(body_len), static_cast<std::int64_t>(p.buf_len[k]));
        body_len += Pad(p.buf_len[k]);
      }
    }
    auto nodes_vec = batch_msg.CreateVectorOfStructs(nodes);
    auto buffers_vec = batch_msg.CreateVectorOfStructs(buffers);
    auto batch = fb::CreateRecordBatch(batch_msg, static_cast<std::int64_t>(n), nodes_vec, buffers_vec);
    batch_msg.Finish(fb::CreateMessage(batch_msg, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch,
                                       batch.Union(), static_cast<std::int64_t>(body_len)));
  }

  const std::size_t schema_at = kAlign;
  const std::size_t batch_at = schema_at + 8 + Pad(schema_msg.GetSize());
  const std::size_t batch_meta_len = has_batch ? 8 + Pad(batch_msg.GetSize()) : 0;
  const std::size_t eos_at = batch_at + batch_meta_len + body_len;

  {
    auto schema = BuildSchema(footer, *this, plans, meta_json);
    std::vector<fb::Block> blocks;
    if (has_batch) {
      blocks.emplace_back(static_cast<std::int64_t>(batch_at), static_cast<std::int32_t>(batch_meta_len),
                          static_cast<std::int64_t>(body_len));
    }
    auto dicts = footer.CreateVectorOfStructs(std::vector<fb::Block>{});
    auto batches = footer.CreateVectorOfStructs(blocks);
    footer.Finish(fb::CreateFooter(footer, fb::MetadataVersion::V5, schema, dicts, batches));
  }

  const std::size_t total = eos_at + 8 + footer.GetSize() + 4 + 6;
  std::string out;
  out.reserve(total);
  out.append(kMagic, 6);
  out.append(kZeros, 2);
  AppendMessage(out, schema_msg);
  if (has_batch) {
    AppendMessage(out, batch_msg);
    for (const auto& p : plans) {
      if (auto err = std::visit(
              [&](const auto& vec) -> Error {
                if constexpr (std::is_same_v<std::decay_t<decltype(vec)>, std::monostate>) {
                  return {};
                } else {
                  return WriteColumn(out, vec, p);
                }
              },
              p.field->column())) {
        return err;
      }
    }
  }
  // End-of-stream marker, then the footer, its length and the closing magic.
  const std::uint32_t eos[2] = {0xFFFFFFFFu, 0};
  out.append(reinterpret_cast<const char*>(eos), 8);
  out.append(reinterpret_cast<const char*>(footer.GetBufferPointer()), footer.GetSize());
  const std::int32_t footer_len = static_cast<std::int32_t>(footer.GetSize());
  out.append(reinterpret_cast<const char*>(&footer_len), 4);
  out.append(kMagic, 6);
  return out;
}

}  // namespace sdk::data
