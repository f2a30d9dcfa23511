// Arrow IPC file writer for frames. The layout is computed first (buffer
// sizes, null counts, metadata), then the file is written into one string
// of its exact size, copying column bytes straight from the typed
// vectors. The flatbuffers metadata is laid out by FlatWriter below, byte for
// byte as flatbuffers' own builder would, with the field ids and structs of
// the headers generated from our own schema files (fbs/).
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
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
  // Labels whose JSON goes straight into the tail instead of labels_json:
  // only the last field's text is not compared with the next frame's.
  const Labels* plain_labels = nullptr;
  std::size_t plain_labels_size = 0;
  // Buffers in body order: validity, then values (or offsets, data).
  std::size_t validity_len = 0;
  std::size_t buf_len[2] = {0, 0};
  std::size_t nbufs = 1;

  // A fresh plan for f that keeps the capacity of the JSON texts (member by
  // member: building a whole new plan to assign was a visible cost).
  void Reset(const Field* f) {
    field = f;
    layout = Layout::kFixed;
    width = null_count = data_bytes = 0;
    labels_json.clear();
    config_json.clear();
    has_labels = has_config = false;
    plain_labels = nullptr;
    plain_labels_size = 0;
    validity_len = buf_len[0] = buf_len[1] = 0;
    nbufs = 1;
  }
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

// Where the next byte of the file goes. The file's size is known before a
// byte of it is written, so it is written straight into a string of that
// size rather than appended piece by piece, which for the dozen pieces of a
// small frame cost more than copying them. The metadata's pieces are sized
// from the same lengths as the file; each column is checked against its
// plan before it is written.
struct Cursor {
  char* p;
  char* end;

  void Put(const void* from, std::size_t n) {
    std::memcpy(p, from, n);
    p += n;
  }
  void Put(std::string_view v) { Put(v.data(), v.size()); }
  // Passes over n bytes of padding: the string is made zero-filled, so they
  // are zero already.
  void Zeros(std::size_t n) { p += n; }
};

// Writes the bytes of a run of values produced by gen(i), through a local
// pointer: stores through a char pointer may alias anything, out.p among
// them, which would be reloaded and stored again for every value.
template <class T, class Gen>
void PutConverted(Cursor& out, std::size_t n, Gen gen) {
  char* p = out.p;
  for (std::size_t i = 0; i < n; i++, p += sizeof(T)) {
    const T v = gen(i);
    std::memcpy(p, &v, sizeof(T));
  }
  out.p = p;
}

template <class Pred>
void PutBits(Cursor& out, std::size_t n, Pred bit) {
  const std::size_t nbytes = (n + 7) / 8;
  char* p = out.p;
  for (std::size_t b = 0; b < nbytes; b++) {
    unsigned char byte = 0;
    const std::size_t base = b * 8;
    for (std::size_t k = 0; k < 8 && base + k < n; k++)
      byte |= static_cast<unsigned char>(bit(base + k)) << k;
    p[b] = static_cast<char>(byte);
  }
  out.p = p + nbytes;
}

void PutPadding(Cursor& out, std::size_t written) { out.Zeros(Pad(written) - written); }

template <class S>
Error WriteColumn(Cursor& out, const std::vector<S>& vec, const ColumnPlan& p) {
  using E = typename Elem<S>::Type;
  constexpr bool kNullable = Elem<S>::kNullable;
  const std::size_t n = vec.size();
  if (p.validity_len > 0) {
    if constexpr (kNullable) PutBits(out, n, [&](std::size_t i) { return vec[i].has_value(); });
    PutPadding(out, p.validity_len);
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
    PutBits(out, n, [&](std::size_t i) {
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
    PutConverted<std::int64_t>(out, n, [&](std::size_t i) -> std::int64_t {
      const Time* t = present(i);
      if (!t) return 0;
      maybe_out |= static_cast<std::uint64_t>(t->sec() + kSafeSec) > static_cast<std::uint64_t>(2 * kSafeSec);
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(t->sec()) * 1000000000u +
                                       static_cast<std::uint64_t>(t->nsec()));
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
    out.Put(&off, 4);
    PutConverted<std::int32_t>(out, n, [&](std::size_t i) {
      off += static_cast<std::int32_t>(bytes(i).size());
      return off;
    });
    PutPadding(out, p.buf_len[0]);
    for (std::size_t i = 0; i < n; i++) {
      auto b = bytes(i);
      out.Put(b);
    }
    PutPadding(out, p.buf_len[1]);
    return {};
  } else if constexpr (kNullable) {
    PutConverted<E>(out, n, get);
  } else {
    // Mostly a value or a few, for the one-row frames of an instant vector.
    internal::CopySmall(out.p, reinterpret_cast<const char*>(vec.data()), n * sizeof(E));
    out.p += n * sizeof(E);
  }
  PutPadding(out, p.buf_len[0]);
  return {};
}

// Writes flatbuffers back to front exactly as flatbuffers' FlatBufferBuilder
// lays them out (the same padding, field order, default elision, vtable
// sharing and root alignment), without its per-call overhead. The metadata
// tables of a small frame cost far more to build than its column bytes to
// copy.
//
// Each method works on a local copy of the write position: stores through a
// char pointer may alias anything, so a member would be reloaded after each.
class FlatWriter {
 public:
  void Start() {
    if (store_.empty()) store_.resize(4096);
    begin_ = store_.data();
    end_ = begin_ + store_.size();
    cur_ = end_;
    vtables_.clear();
    align8_ = false;
  }
  // Starts with what o holds, as if it had been built here.
  void StartFrom(const FlatWriter& o) {
    Start();
    const std::size_t n = o.Size();
    Reserve(n);
    cur_ -= n;
    std::memcpy(cur_, o.cur_, n);
    vtables_ = o.vtables_;
    align8_ = o.align8_;
  }
  // Bytes written so far; offsets count from the buffer end like this.
  std::uint32_t Size() const { return static_cast<std::uint32_t>(end_ - cur_); }
  std::string_view Bytes() const { return {cur_, Size()}; }

  std::uint32_t String(std::string_view v) {
    return String(v.size(), [&](char* c) { internal::CopySmall(c, v.data(), v.size()); });
  }
  // A string of n bytes, which write(c) puts at c.
  template <class Write>
  std::uint32_t String(std::size_t n, const Write& write) {
    Reserve(n + 8);
    char* c = cur_;
    PreAlign(c, n + 1, 4);
    *--c = 0;
    c -= n;
    write(c);
    Put(c, static_cast<std::uint32_t>(n));
    cur_ = c;
    return Size();
  }
  std::uint32_t Offsets(const std::uint32_t* v, std::size_t n) {
    Reserve(4 * n + 8);
    char* c = cur_;
    // Aligned once for all: the builder's alignment before each element and
    // before the length pads nothing.
    Align(c, 4);
    for (std::size_t i = n; i > 0;) Put(c, SizeAt(c) - v[--i] + 4);
    Put(c, static_cast<std::uint32_t>(n));
    cur_ = c;
    return Size();
  }
  template <class T>
  std::uint32_t Structs(const T* v, std::size_t n) {
    static_assert(alignof(T) == 8);
    Reserve(n * sizeof(T) + 12);
    char* c = cur_;
    PreAlign(c, n * sizeof(T), 4);
    PreAlign(c, n * sizeof(T), 8);
    c -= n * sizeof(T);
    if (n > 0) std::memcpy(c, v, n * sizeof(T));
    Align(c, 4);
    Put(c, static_cast<std::uint32_t>(n));
    cur_ = c;
    return Size();
  }

  // Room for the whole table and its vtable: no more than ten fields of at
  // most 8 bytes with their padding, the vtable offset and the vtable.
  std::uint32_t StartTable() {
    Reserve(kMaxTable);
    start_ = Size();
    at_[0] = at_[1] = at_[2] = 0;
    present_[0] = present_[1] = present_[2] = 0;
    max_vt_ = 0;
    return start_;
  }
  // Every scalar field written here defaults to zero, which is left out.
  template <class T>
  void Add(std::uint16_t vt, T v) {
    if (v == T{}) return;
    char* c = cur_;
    Align(c, sizeof(T));
    Put(c, v);
    cur_ = c;
    Track(vt);
  }
  void AddOffset(std::uint16_t vt, std::uint32_t off) {
    if (off == 0) return;
    char* c = cur_;
    PutOffset(c, off);
    cur_ = c;
    Track(vt);
  }
  std::uint32_t EndTable(std::uint32_t start) {
    char* c = cur_;
    char* const e = end_;
    const std::uint16_t vt_size = std::max<std::uint16_t>(max_vt_ + 2, 4);
    Align(c, 4);
    Put(c, std::int32_t{0});
    const std::uint32_t table = static_cast<std::uint32_t>(e - c);
    // The vtable as 16-bit entries packed into words, zero beyond its size,
    // which it begins with, so that comparing the words whole compares
    // vtables: its size, the table's and for each field the distance from
    // the table start, taken from where the field was put lane by lane. No
    // lane borrows from the next, as every field lies within the table.
    const std::uint64_t size = static_cast<std::uint16_t>(table - start);
    const std::uint64_t sizes = size * 0x0001000100010001u;
    const std::uint64_t w0 = (vt_size | size << 16) + ((sizes & present_[0]) - at_[0]);
    const std::uint64_t w1 = (sizes & present_[1]) - at_[1];
    const std::uint64_t w2 = (sizes & present_[2]) - at_[2];
    return FinishTable(c, table, vt_size, w0, w1, w2);
  }

  // A KeyValue table, the most frequent one, without the bookkeeping of an
  // open table: its two fields are known.
  // value_ref, when given, receives where the value's reference lies.
  std::uint32_t KeyValue(std::uint32_t key, std::uint32_t value, std::uint32_t* value_ref = nullptr) {
    static_assert(fb::KeyValue::VT_KEY == 4 && fb::KeyValue::VT_VALUE == 6);
    Reserve(kMaxTable);
    char* c = cur_;
    const std::uint32_t start = SizeAt(c);
    PutOffset(c, value);
    const std::uint32_t value_at = SizeAt(c);
    if (value_ref != nullptr) *value_ref = value_at;
    PutOffset(c, key);
    const std::uint32_t key_at = SizeAt(c);
    Align(c, 4);
    Put(c, std::int32_t{0});
    const std::uint64_t table = SizeAt(c);
    return FinishTable(c, static_cast<std::uint32_t>(table), 8,
                       8 | (table - start) << 16 | (table - key_at) << 32 | (table - value_at) << 48, 0, 0);
  }

  // Pads to a multiple of 8 bytes: whatever is built on top then lays out
  // the same, however much was written before.
  void Align8() {
    Reserve(8);
    char* c = cur_;
    Align(c, 8);
    cur_ = c;
  }

  // The root offset, aligned so the whole buffer is.
  void Finish(std::uint32_t root) {
    Reserve(16);
    char* c = cur_;
    PreAlign(c, 4, align8_ ? 8 : 4);
    PutOffset(c, root);
    cur_ = c;
  }

 private:
  // Vtables of at most 12 entries: no table written here has more than 10
  // fields.
  static_assert(fb::Field::VT_CUSTOM_METADATA < 24 && fb::Message::VT_CUSTOM_METADATA < 24 &&
                fb::Footer::VT_CUSTOM_METADATA < 24 && fb::RecordBatch::VT_VARIADICBUFFERCOUNTS < 24);

  static constexpr std::size_t kMaxTable = 10 * 16 + 8 + 24;

  // Makes room for n more bytes, and 8 below them for Pad.
  void Reserve(std::size_t n) {
    if (static_cast<std::size_t>(cur_ - begin_) < n + 8) Grow(n);
  }
  // The bytes keep their distance from the end, which is all offsets refer
  // to.
  [[gnu::noinline]] void Grow(std::size_t n) {
    const std::size_t size = Size();
    std::vector<char> bigger(std::max(2 * store_.size(), size + n + 8 + kMaxTable));
    std::memcpy(bigger.data() + bigger.size() - size, cur_, size);
    store_.swap(bigger);
    begin_ = store_.data();
    end_ = begin_ + store_.size();
    cur_ = end_ - size;
  }
  std::uint32_t SizeAt(const char* c) const { return static_cast<std::uint32_t>(end_ - c); }
  // n < 8: writing 8 zero bytes below the position, where nothing has
  // been written yet, is cheaper than writing n of them.
  void Pad(char*& c, std::size_t n) {
    std::memset(c - 8, 0, 8);
    c -= n;
  }
  void Align(char*& c, std::size_t a) {
    align8_ |= a > 4;
    Pad(c, (0 - static_cast<std::size_t>(SizeAt(c))) & (a - 1));
  }
  void PreAlign(char*& c, std::size_t len, std::size_t a) {
    if (len == 0) return;
    align8_ |= a > 4;
    Pad(c, (0 - (SizeAt(c) + len)) & (a - 1));
  }
  template <class T>
  static void Put(char*& c, T v) {
    static_assert(std::endian::native == std::endian::little);
    c -= sizeof(T);
    std::memcpy(c, &v, sizeof(T));
  }
  void PutOffset(char*& c, std::uint32_t off) {
    Align(c, 4);
    Put(c, SizeAt(c) - off + 4);
  }
  // Notes where the field at vtable offset vt went, relative to the table
  // start, in the lane of its vtable entry.
  void Track(std::uint16_t vt) {
    const std::size_t lane = vt / 2, shift = lane % 4 * 16;
    at_[lane / 4] |= std::uint64_t{Size() - start_} << shift;
    present_[lane / 4] |= std::uint64_t{0xFFFF} << shift;
    max_vt_ = std::max(max_vt_, vt);
  }
  static void PutWord(char* to, std::uint64_t w) { std::memcpy(to, &w, 8); }
  // Ends the table that starts with its vtable offset at c, table bytes from
  // the end, given its vtable as 16-bit entries packed into words.
  std::uint32_t FinishTable(char* c, std::uint32_t table, std::uint16_t vt_size, std::uint64_t w0,
                            std::uint64_t w1, std::uint64_t w2) {
    char* const e = end_;
    // Share an earlier identical vtable, searched oldest first.
    std::uint32_t use = 0;
    for (const VTable& old : vtables_) {
      if (old.words[0] == w0 && old.words[1] == w1 && old.words[2] == w2) {
        use = old.at;
        break;
      }
    }
    if (use == 0) {
      // Whole words from the last back, each shifted to end where the
      // vtable does, or overwritten by the one before: bytes below the
      // vtable are free space.
      static_assert(std::endian::native == std::endian::little);
      c -= vt_size;
      if (vt_size > 16) PutWord(c + vt_size - 8, w2 << (8 * (24 - vt_size)));
      if (vt_size > 8)
        PutWord(c + std::min<std::size_t>(vt_size, 16) - 8,
                w1 << (8 * (16 - std::min<std::size_t>(vt_size, 16))));
      PutWord(c + std::min<std::size_t>(vt_size, 8) - 8, w0 << (8 * (8 - std::min<std::size_t>(vt_size, 8))));
      use = static_cast<std::uint32_t>(e - c);
      vtables_.push_back(VTable{{w0, w1, w2}, use});
    }
    const std::int32_t rel = static_cast<std::int32_t>(use) - static_cast<std::int32_t>(table);
    std::memcpy(e - table, &rel, 4);
    cur_ = c;
    return table;
  }

  std::vector<char> store_;
  char* begin_ = nullptr;
  char* end_ = nullptr;
  char* cur_ = nullptr;
  struct VTable {
    std::uint64_t words[3];
    std::uint32_t at = 0;  // distance from the end
  };
  std::vector<VTable> vtables_;  // oldest first
  // Whether anything was aligned to 8 bytes: the whole buffer then is. The
  // rest aligns to 4, and every buffer holds something that does (a table).
  bool align8_ = false;
  // The open table: where it started and, in 16-bit lanes by vtable entry,
  // where its fields are and which are present.
  std::uint32_t start_ = 0;
  std::uint64_t at_[3] = {}, present_[3] = {};
  std::uint16_t max_vt_ = 0;
};

// A metadata entry; its value is either text to write, or a string written
// already (written != 0), whose reference's position goes to ref.
struct KeyValue {
  std::string_view key, value;
  std::uint32_t written = 0;
  std::uint32_t* ref = nullptr;
};

// At most three entries: config, labels, tstype on a field; meta, name, refId
// on the schema.
std::uint32_t KeyValues(FlatWriter& w, std::span<const KeyValue> kv) {
  std::uint32_t items[3];
  for (std::size_t i = 0; i < kv.size(); i++) {
    const std::uint32_t k = w.String(kv[i].key);
    const std::uint32_t v = kv[i].written != 0 ? kv[i].written : w.String(kv[i].value);
    items[i] = w.KeyValue(k, v, kv[i].ref);
  }
  return w.Offsets(items, kv.size());
}

// A table of one small scalar field (zero when absent), as the Arrow type
// tables are.
template <class T>
std::uint32_t TypeTable(FlatWriter& w, std::uint16_t vt, T v) {
  const std::uint32_t t = w.StartTable();
  w.Add(vt, v);
  return w.EndTable(t);
}

// The texts of a frame's last field (its name, labels and config) are what
// sets the series frames of one answer apart. They are written first, so
// that they end the schema's flatbuffer, and padded to 8 bytes: every other
// byte of the schema message and of the footer is then the same from one
// such frame to the next, bar the references into these texts. A frame
// shaped like the one before is written from the bytes kept of that one
// (SchemaTemplate), with only its own texts and those references new.
struct Tail {
  // Where each text lies, as distances from the end (0: absent).
  std::uint32_t name = 0, labels = 0, config = 0;
  // Where the schema's reference to each lies, likewise.
  std::uint32_t name_ref = 0, labels_ref = 0, config_ref = 0;
};

void WriteTail(FlatWriter& w, const ColumnPlan* last, Tail& t) {
  w.Start();
  t = Tail{};
  if (last != nullptr) {
    if (last->has_config) t.config = w.String(last->config_json);
    if (last->plain_labels != nullptr) {
      const Labels& labels = *last->plain_labels;
      // Sized when planned: a set changed since (by another thread, which
      // is the caller's fault) must not write past that size.
      if (labels.PlainJSONSize() == last->plain_labels_size) {
        t.labels = w.String(last->plain_labels_size, [&](char* c) { labels.WritePlainJSON(c); });
      } else {
        t.labels = w.String(labels.MarshalJSON());
      }
    } else if (last->has_labels) {
      t.labels = w.String(last->labels_json);
    }
    t.name = w.String(last->field->Name);
  }
  w.Align8();
}

// The Schema table of the frame, as the last object in w, on top of the
// tail. Field by field: name, type, metadata entries, metadata vector,
// children, the Field table; then the fields vector, the schema metadata and
// the Schema table.
std::uint32_t BuildSchema(FlatWriter& w, const FlatWriter& tail_w, Tail& tail, const Frame& frame,
                          std::span<const ColumnPlan> plans, std::string_view meta_json,
                          std::vector<std::uint32_t>& fields) {
  w.StartFrom(tail_w);
  fields.clear();
  for (std::size_t i = 0; i < plans.size(); i++) {
    const ColumnPlan& p = plans[i];
    const Field& f = *p.field;
    const bool last = i + 1 == plans.size();
    const std::uint32_t name = last ? tail.name : w.String(f.Name);
    fb::Type type_type = fb::Type::NONE;
    std::uint32_t type = 0;
    FieldType t = NonNullableType(f.Type());
    switch (t) {
      case FieldType::kInt8:
      case FieldType::kInt16:
      case FieldType::kInt32:
      case FieldType::kInt64:
      case FieldType::kUint8:
      case FieldType::kUint16:
      case FieldType::kUint32:
      case FieldType::kUint64:
      case FieldType::kEnum: {
        type_type = fb::Type::Int;
        const bool is_signed = t == FieldType::kInt8 || t == FieldType::kInt16 || t == FieldType::kInt32 ||
                               t == FieldType::kInt64;
        const std::uint32_t tt = w.StartTable();
        w.Add(fb::Int::VT_BITWIDTH, static_cast<std::int32_t>(p.width * 8));
        w.Add(fb::Int::VT_IS_SIGNED, static_cast<std::uint8_t>(is_signed));
        type = w.EndTable(tt);
        break;
      }
      case FieldType::kFloat32:
      case FieldType::kFloat64:
        type_type = fb::Type::FloatingPoint;
        type = TypeTable(w, fb::FloatingPoint::VT_PRECISION,
                         static_cast<std::int16_t>(t == FieldType::kFloat32 ? fb::Precision::SINGLE
                                                                            : fb::Precision::DOUBLE));
        break;
      case FieldType::kString:
        type_type = fb::Type::Utf8;
        type = w.EndTable(w.StartTable());
        break;
      case FieldType::kBool:
        type_type = fb::Type::Bool;
        type = w.EndTable(w.StartTable());
        break;
      case FieldType::kTime:
        type_type = fb::Type::Timestamp;
        type = TypeTable(w, fb::Timestamp::VT_UNIT, static_cast<std::int16_t>(fb::TimeUnit::NANOSECOND));
        break;
      case FieldType::kJSON:
        type_type = fb::Type::Binary;
        type = w.EndTable(w.StartTable());
        break;
      default:
        break;
    }
    KeyValue kv[3];
    std::size_t nkv = 0;
    if (p.has_config) {
      kv[nkv++] =
          last ? KeyValue{"config", {}, tail.config, &tail.config_ref} : KeyValue{"config", p.config_json};
    }
    if (p.has_labels) {
      kv[nkv++] =
          last ? KeyValue{"labels", {}, tail.labels, &tail.labels_ref} : KeyValue{"labels", p.labels_json};
    }
    kv[nkv++] = {"tstype", FrontendTypeName(f.Type())};
    const std::uint32_t md = KeyValues(w, std::span<const KeyValue>(kv, nkv));
    const std::uint32_t children = w.Offsets(nullptr, 0);
    const std::uint32_t ft = w.StartTable();
    w.AddOffset(fb::Field::VT_CUSTOM_METADATA, md);
    w.AddOffset(fb::Field::VT_CHILDREN, children);
    w.AddOffset(fb::Field::VT_TYPE, type);
    w.AddOffset(fb::Field::VT_NAME, name);
    if (last) tail.name_ref = w.Size();
    w.Add(fb::Field::VT_TYPE_TYPE, static_cast<std::uint8_t>(type_type));
    w.Add(fb::Field::VT_NULLABLE, static_cast<std::uint8_t>(f.Nullable()));
    fields.push_back(w.EndTable(ft));
  }
  const std::uint32_t fields_vec = w.Offsets(fields.data(), fields.size());
  KeyValue kv[3];
  std::size_t nkv = 0;
  if (frame.Meta) kv[nkv++] = {"meta", meta_json};
  kv[nkv++] = {"name", frame.Name};
  kv[nkv++] = {"refId", frame.RefID};
  const std::uint32_t md = KeyValues(w, std::span<const KeyValue>(kv, nkv));
  const std::uint32_t st = w.StartTable();
  w.AddOffset(fb::Schema::VT_CUSTOM_METADATA, md);
  w.AddOffset(fb::Schema::VT_FIELDS, fields_vec);
  return w.EndTable(st);
}

// What the schema message and footer of the last frame were built from, and
// their bytes up to the tail. Everything but the last field's texts counts:
// the other fields' names, types and texts, which texts the last field has,
// the frame's meta, name and refId, and whether it has rows.
struct SchemaTemplate {
  struct FieldKey {
    std::string name, labels_json, config_json;
    FieldType type{};
    bool has_labels = false, has_config = false;
  };
  bool valid = false;
  std::vector<FieldKey> fields;
  bool has_meta = false, has_batch = false;
  std::uint64_t meta_text = 0;  // which text of the meta (Scratch::meta_text)
  std::string name, ref_id;
  // The schema message and footer up to their tails, in the writers that
  // built them (kept until the next template is built).
  std::string_view msg_front, footer_front;
  std::size_t block_at = 0;  // the record batch's Block in footer_front
  // How far before the tail each reference into it lies (0: absent).
  std::uint32_t name_back = 0, labels_back = 0, config_back = 0;

  bool Fits(const Frame& frame, std::span<const ColumnPlan> plans, std::uint64_t meta, bool batch) const {
    if (!valid || fields.size() != plans.size() || has_meta != frame.Meta.has_value() || has_batch != batch ||
        name != frame.Name || ref_id != frame.RefID || (has_meta && meta_text != meta)) {
      return false;
    }
    for (std::size_t i = 0; i < plans.size(); i++) {
      const FieldKey& k = fields[i];
      const ColumnPlan& p = plans[i];
      if (k.type != p.field->Type() || k.has_labels != p.has_labels || k.has_config != p.has_config)
        return false;
      if (i + 1 < plans.size() &&
          (k.name != p.field->Name || k.labels_json != p.labels_json || k.config_json != p.config_json)) {
        return false;
      }
    }
    return true;
  }

  // Takes over the texts of the plans.
  void Keep(const Frame& frame, std::span<ColumnPlan> plans, std::uint64_t meta, bool batch) {
    fields.resize(plans.size());
    for (std::size_t i = 0; i < plans.size(); i++) {
      FieldKey& k = fields[i];
      ColumnPlan& p = plans[i];
      k.name = p.field->Name;
      k.labels_json.swap(p.labels_json);
      k.config_json.swap(p.config_json);
      k.type = p.field->Type();
      k.has_labels = p.has_labels;
      k.has_config = p.has_config;
    }
    has_meta = frame.Meta.has_value();
    has_batch = batch;
    meta_text = meta;
    name = frame.Name;
    ref_id = frame.RefID;
  }
};

// Sets the references into the tail that starts at tail_at, from the texts'
// places in tail_w.
void PointIntoTail(char* tail_at, const SchemaTemplate& t, const FlatWriter& tail_w, const Tail& tail) {
  const std::uint32_t size = tail_w.Size();
  auto point = [&](std::uint32_t back, std::uint32_t text) {
    if (back == 0) return;
    const std::uint32_t rel = size - text + back;
    std::memcpy(tail_at - back, &rel, 4);
  };
  point(t.name_back, tail.name);
  point(t.labels_back, tail.labels);
  point(t.config_back, tail.config);
}

// Per-thread state reused from frame to frame: a query answer can be tens of
// thousands of small frames, and growing these buffers afresh for each was a
// large share of encoding one.
struct Scratch {
  std::vector<ColumnPlan> plans;
  std::vector<std::uint32_t> fields;
  SchemaTemplate schema;
  Tail tail;
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;
  // What batch_msg was built from, while batch_built.
  std::vector<fb::FieldNode> batch_nodes;
  std::vector<fb::Buffer> batch_buffers;
  bool batch_built = false;
  // The series frames of one answer carry equal metas, mostly one meta
  // they share. meta_json is the text of meta_of while that is set, and of
  // the meta that meta_box shares while that does: held here, that meta
  // cannot change, as a write through any other copy copies it first.
  // meta_text counts the texts meta_json has held.
  std::optional<FrameMeta> meta_of;
  Boxed<FrameMeta> meta_box;
  std::string meta_json;
  std::uint64_t meta_text = 0;
  FlatWriter tail_w, schema_msg, batch_msg, footer;
};

// Whether two vectors of flatbuffers structs without padding hold the same
// bytes.
template <class T>
bool SameStructs(const std::vector<T>& a, const std::vector<T>& b) {
  static_assert(sizeof(T) == 16);  // two 64-bit members, no padding
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0;
}

// The record batch message: row count, one node per column and the body
// buffers.
void BuildBatchMessage(FlatWriter& w, std::size_t rows, std::size_t body_len,
                       const std::vector<fb::FieldNode>& nodes, const std::vector<fb::Buffer>& buffers) {
  w.Start();
  const std::uint32_t nodes_vec = w.Structs(nodes.data(), nodes.size());
  const std::uint32_t buffers_vec = w.Structs(buffers.data(), buffers.size());
  std::uint32_t t = w.StartTable();
  w.Add(fb::RecordBatch::VT_LENGTH, static_cast<std::int64_t>(rows));
  w.AddOffset(fb::RecordBatch::VT_BUFFERS, buffers_vec);
  w.AddOffset(fb::RecordBatch::VT_NODES, nodes_vec);
  const std::uint32_t batch = w.EndTable(t);
  t = w.StartTable();
  w.Add(fb::Message::VT_BODYLENGTH, static_cast<std::int64_t>(body_len));
  w.AddOffset(fb::Message::VT_HEADER, batch);
  w.Add(fb::Message::VT_VERSION, static_cast<std::int16_t>(fb::MetadataVersion::V5));
  w.Add(fb::Message::VT_HEADER_TYPE, static_cast<std::uint8_t>(fb::MessageHeader::RecordBatch));
  w.Finish(w.EndTable(t));
}

// The JSON text of the meta in s.meta_json, from the previous frame's when
// it shares that frame's meta or equals it. Equal metas print alike unless
// they hold numbers, where 0 and -0 compare equal but print apart: those with
// stats are always written, unless shared.
Error MetaJSON(Scratch& s, const Boxed<FrameMeta>& box) {
  if (box.SharesWith(s.meta_box)) return {};
  const FrameMeta& meta = *std::as_const(box);
  if (meta.Stats.empty() && s.meta_of && *s.meta_of == meta) {
    s.meta_box = box;
    return {};
  }
  s.meta_of.reset();
  s.meta_box.reset();
  s.meta_json.clear();
  s.meta_text++;
  if (auto err = AppendJSON(s.meta_json, meta)) return err;
  if (meta.Stats.empty()) s.meta_of = meta;
  s.meta_box = box;
  return {};
}

}  // namespace

Result<std::string> Frame::MarshalArrow() const {
  auto rows = RowLen();
  if (!rows.ok()) return rows.error();
  const std::size_t n = *rows;

  thread_local Scratch s;
  if (s.plans.size() < Fields.size()) s.plans.resize(Fields.size());
  const std::span<ColumnPlan> plans(s.plans.data(), Fields.size());
  for (std::size_t i = 0; i < Fields.size(); i++) {
    ColumnPlan& p = plans[i];
    const Field& f = *Fields[i];
    p.Reset(&f);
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
      p.plain_labels_size = i + 1 == Fields.size() ? f.Labels->PlainJSONSize() : 0;
      if (p.plain_labels_size != 0) {
        p.plain_labels = &*f.Labels;
      } else {
        f.Labels->AppendJSON(p.labels_json);
      }
    }
    if (f.Config) {
      p.has_config = true;
      if (auto err = AppendJSON(p.config_json, *f.Config)) return err;
    }
  }
  if (Meta) {
    if (auto err = MetaJSON(s, Meta)) return err;
  }
  const std::string_view meta_json = Meta ? std::string_view(s.meta_json) : std::string_view();

  // Record batch metadata: one node per column, buffers in body order.
  const bool has_batch = n > 0;
  std::size_t body_len = 0;
  if (has_batch) {
    auto& nodes = s.nodes;
    auto& buffers = s.buffers;
    nodes.clear();
    buffers.clear();
    for (const auto& p : plans) {
      nodes.emplace_back(static_cast<std::int64_t>(n), static_cast<std::int64_t>(p.null_count));
      buffers.emplace_back(static_cast<std::int64_t>(body_len), static_cast<std::int64_t>(p.validity_len));
      body_len += Pad(p.validity_len);
      for (std::size_t k = 0; k < p.nbufs; k++) {
        buffers.emplace_back(static_cast<std::int64_t>(body_len), static_cast<std::int64_t>(p.buf_len[k]));
        body_len += Pad(p.buf_len[k]);
      }
    }
    // The message depends on these alone (the body length is where the last
    // buffer ends), and the frames of one answer mostly share their shape:
    // the one built last is kept while they match.
    if (!s.batch_built || !SameStructs(s.batch_nodes, nodes) || !SameStructs(s.batch_buffers, buffers)) {
      s.batch_built = false;
      BuildBatchMessage(s.batch_msg, n, body_len, nodes, buffers);
      s.batch_nodes.swap(nodes);
      s.batch_buffers.swap(buffers);
      s.batch_built = true;
    }
  }

  WriteTail(s.tail_w, plans.empty() ? nullptr : &plans.back(), s.tail);
  SchemaTemplate& tmpl = s.schema;
  const std::uint32_t tail_len = s.tail_w.Size();
  if (!tmpl.Fits(*this, plans, s.meta_text, has_batch)) {
    tmpl.valid = false;
    // The schema is written once and copied, with the builder state that
    // goes with it, to start both the schema message and the footer.
    FlatWriter& schema_msg = s.schema_msg;
    FlatWriter& footer = s.footer;
    const std::uint32_t schema = BuildSchema(schema_msg, s.tail_w, s.tail, *this, plans, meta_json, s.fields);
    footer.StartFrom(schema_msg);
    {
      const std::uint32_t t = schema_msg.StartTable();
      schema_msg.AddOffset(fb::Message::VT_HEADER, schema);
      schema_msg.Add(fb::Message::VT_VERSION, static_cast<std::int16_t>(fb::MetadataVersion::V5));
      schema_msg.Add(fb::Message::VT_HEADER_TYPE, static_cast<std::uint8_t>(fb::MessageHeader::Schema));
      schema_msg.Finish(schema_msg.EndTable(t));
    }
    // The record batch's place is set for each frame below.
    const fb::Block block;
    const std::uint32_t dicts = footer.Structs(static_cast<const fb::Block*>(nullptr), 0);
    const std::uint32_t batches = footer.Structs(&block, has_batch ? 1 : 0);
    const std::uint32_t t = footer.StartTable();
    footer.AddOffset(fb::Footer::VT_RECORDBATCHES, batches);
    footer.AddOffset(fb::Footer::VT_DICTIONARIES, dicts);
    footer.AddOffset(fb::Footer::VT_SCHEMA, schema);
    footer.Add(fb::Footer::VT_VERSION, static_cast<std::int16_t>(fb::MetadataVersion::V5));
    footer.Finish(footer.EndTable(t));

    tmpl.msg_front = schema_msg.Bytes().substr(0, schema_msg.Size() - tail_len);
    tmpl.footer_front = footer.Bytes().substr(0, footer.Size() - tail_len);
    // The Block follows the vector's length.
    tmpl.block_at = footer.Size() - batches + 4;
    auto back = [&](std::uint32_t ref) { return ref == 0 ? 0 : ref - tail_len; };
    tmpl.name_back = back(s.tail.name_ref);
    tmpl.labels_back = back(s.tail.labels_ref);
    tmpl.config_back = back(s.tail.config_ref);
    tmpl.Keep(*this, plans, s.meta_text, has_batch);
    tmpl.valid = true;
  }

  const std::string_view tail = s.tail_w.Bytes();
  const std::size_t msg_len = tmpl.msg_front.size() + tail.size();
  const std::size_t footer_len = tmpl.footer_front.size() + tail.size();
  const std::size_t schema_at = kAlign;
  const std::size_t batch_at = schema_at + 8 + msg_len;
  const std::size_t batch_meta_len = has_batch ? 8 + Pad(s.batch_msg.Size()) : 0;
  const std::size_t eos_at = batch_at + batch_meta_len + body_len;

  // The file is written into a zero-filled string of its exact size, which
  // is all its padding needs; the references into the tails are set once
  // both are in.
  const std::size_t total = eos_at + 8 + footer_len + 4 + 6;
  std::string out(total, '\0');
  const Error err = [&]() -> Error {
    char* const file = out.data();
    Cursor w{file, file + total};
    w.Put(kMagic, 6);
    w.Zeros(schema_at - 6);
    const std::uint32_t schema_head[2] = {0xFFFFFFFFu, static_cast<std::uint32_t>(msg_len)};
    w.Put(schema_head, 8);
    w.Put(tmpl.msg_front);
    w.Put(tail);
    if (has_batch) {
      const std::uint32_t batch_head[2] = {0xFFFFFFFFu, static_cast<std::uint32_t>(batch_meta_len - 8)};
      w.Put(batch_head, 8);
      w.Put(s.batch_msg.Bytes());
      w.Zeros(batch_meta_len - 8 - s.batch_msg.Size());
      for (const auto& p : plans) {
        const std::size_t planned =
            Pad(p.validity_len) + Pad(p.buf_len[0]) + (p.nbufs > 1 ? Pad(p.buf_len[1]) : 0);
        const char* const column_at = w.p;
        if (planned > static_cast<std::size_t>(w.end - w.p)) {
          return NewError("field " + sdk::core::Quote(p.field->Name) + " changed while it was encoded");
        }
        Error err = std::visit(
            [&](const auto& vec) -> Error {
              if constexpr (std::is_same_v<std::decay_t<decltype(vec)>, std::monostate>) {
                return {};
              } else {
                return WriteColumn(w, vec, p);
              }
            },
            p.field->column());
        if (err) return err;
        if (static_cast<std::size_t>(w.p - column_at) != planned) {
          return NewError("field " + sdk::core::Quote(p.field->Name) + " changed while it was encoded");
        }
      }
    }
    // End-of-stream marker, then the footer, its length and the closing magic.
    const std::uint32_t eos[2] = {0xFFFFFFFFu, 0};
    w.Put(eos, 8);
    char* const footer_at = w.p;
    w.Put(tmpl.footer_front);
    w.Put(tail);
    const std::int32_t footer_size = static_cast<std::int32_t>(footer_len);
    w.Put(&footer_size, 4);
    w.Put(kMagic, 6);
    if (w.p != w.end) {
      return NewError("arrow file of frame " + sdk::core::Quote(Name) + " did not come out " +
                      std::to_string(total) + " bytes long as planned");
    }
    PointIntoTail(file + schema_at + 8 + tmpl.msg_front.size(), tmpl, s.tail_w, s.tail);
    PointIntoTail(footer_at + tmpl.footer_front.size(), tmpl, s.tail_w, s.tail);
    if (has_batch) {
      const fb::Block block(static_cast<std::int64_t>(batch_at), static_cast<std::int32_t>(batch_meta_len),
                            static_cast<std::int64_t>(body_len));
      std::memcpy(footer_at + tmpl.block_at, &block, sizeof block);
    }
    return {};
  }();
  if (err) return err;
  return out;
}

}  // namespace sdk::data
