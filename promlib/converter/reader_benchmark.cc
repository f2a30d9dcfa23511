// The reader against a bare simdjson On-Demand walk that touches every value
// of the same bytes, per workload; and the memory one query holds.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "promlib/converter/reader.h"
#include "sdk/data/frame.h"

namespace {

namespace ond = simdjson::ondemand;
using promlib::converter::ReadPrometheusStyleResult;

// Deterministic sample values with realistic digit counts.
std::string Val(std::uint64_t i) {
  // The product is taken in 64 bits and reduced below 1000003, so neighbouring seeds give
  // unrelated digits and a rerun builds the same bytes. Val(1): 2654435761 % 1000003 = 427799,
  // which is written "4277.99" by the next line.
  std::uint64_t x = i * 2654435761u % 1000003;
  return std::to_string(x / 100) + "." + std::to_string(x % 100);
}

// n counts the __name__ label too, so n - 1 entries of names are added: n = 4 gives code, handler
// and instance, and n = 8 stops before service. Names and values contain nothing that JSON must
// escape, so they are appended raw.
void AppendLabels(std::string& b, int series, int n) {
  b += "{\"__name__\":\"http_requests_total\"";
  static const char* names[] = {"code",   "handler",   "instance", "job",
                                "method", "namespace", "pod",      "service"};
  for (int l = 0; l < n - 1 && l < 8; l++) {
    b += ",\"";
    b += names[l];
    b += "\":\"";
    b += names[l];
    // Each label repeats with its own period, 7 for the first, 8 for the second and so on, so
    // values recur across series while whole label sets stay distinct. Three such labels repeat
    // together only after 7 * 8 * 9 = 504 series, more than the 100 that the four-label workloads
    // use.
    b += "-value-" + std::to_string(series % (7 + l));
    b += "\"";
  }
  b += "}";
}

std::string Matrix(int series, int points, int labels) {
  std::string b = R"({"status":"success","data":{"resultType":"matrix","result":[)";
  for (int s = 0; s < series; s++) {
    if (s) b += ',';
    b += "{\"metric\":";
    AppendLabels(b, s, labels);
    b += ",\"values\":[";
    for (int p = 0; p < points; p++) {
      if (p) b += ',';
      // Seeds of different series do not overlap as long as points stays below 100000; the longest
      // workload uses 11000. Timestamps step by 15 seconds and keep a .123 fraction, so the
      // fractional part has to be parsed for each point.
      b += "[" + std::to_string(1700000000 + p * 15) + ".123,\"" + Val(s * 100000 + p) + "\"]";
    }
    b += "]}";
  }
  b += "]}}";
  return b;
}

std::string Vector(int series, int labels) {
  std::string b = R"({"status":"success","data":{"resultType":"vector","result":[)";
  for (int s = 0; s < series; s++) {
    if (s) b += ',';
    b += "{\"metric\":";
    AppendLabels(b, s, labels);
    // Samples all carry the same instant, as in a real instant query, which lets the reader share
    // one time field among the series.
    b += ",\"value\":[1700000000.123,\"" + Val(s) + "\"]}";
  }
  b += "]}}";
  return b;
}

std::string Histograms(int series, int samples, int buckets) {
  std::string b = R"({"status":"success","data":{"resultType":"matrix","result":[)";
  for (int s = 0; s < series; s++) {
    if (s) b += ',';
    b += "{\"metric\":";
    AppendLabels(b, s, 4);
    b += ",\"histograms\":[";
    for (int p = 0; p < samples; p++) {
      if (p) b += ',';
      b += "[" + std::to_string(1700000000 + p * 15) + ".5,{\"count\":\"100\",\"sum\":\"" + Val(p) +
           "\",\"buckets\":[";
      for (int k = 0; k < buckets; k++) {
        if (k) b += ',';
        // One bucket is a layout number cycling through 0 to 3, then two boundaries and a count as
        // quoted text. The upper boundary Val(k + 1) is the next bucket's lower one, but the
        // values are scattered, so boundaries are not in ascending order.
        b += "[" + std::to_string(k % 4) + ",\"" + Val(k) + "\",\"" + Val(k + 1) + "\",\"" + Val(p + k) +
             "\"]";
      }
      b += "]}]";
    }
    b += "]}";
  }
  b += "]}}";
  return b;
}

std::string Exemplars(int series, int exemplars) {
  std::string b = R"({"status":"success","data":[)";
  for (int s = 0; s < series; s++) {
    if (s) b += ',';
    b += "{\"seriesLabels\":";
    AppendLabels(b, s, 4);
    b += ",\"exemplars\":[";
    for (int e = 0; e < exemplars; e++) {
      if (e) b += ',';
      // The factor 10000 keeps trace ids unique while a series has fewer than 10000 exemplars; the
      // workload has 2000. Here the value is quoted and the timestamp is a bare number, and
      // BareWalk reads them by those types.
      b += "{\"labels\":{\"trace_id\":\"" + std::to_string(1000000007ull * (s * 10000 + e)) +
           "\"},\"value\":\"" + Val(e) + "\",\"timestamp\":" + std::to_string(1700000000 + e) + ".25}";
    }
    b += "]}";
  }
  b += "]}";
  return b;
}

// The numbers double as benchmark arguments and as indexes into the array in Body, so the order
// must match there, and the values must stay contiguous for the registration loops from kWide to
// kExemplars.
enum Workload { kWide, kLong, kVector, kHistograms, kExemplars };

// The first call builds all five bodies, whichever one is asked for, and they stay for the life of
// the process, so callers may hold the reference. Initialization of a function's static is
// serialized, so benchmark threads may make that first call together.
const std::string& Body(int w) {
  static std::string bodies[5] = {Matrix(2000, 720, 8), Matrix(10, 11000, 8), Vector(50000, 8),
                                  Histograms(100, 360, 20), Exemplars(50, 2000)};
  return bodies[w];
}

// Touch every value the way a minimal consumer would.
bool WalkLabels(ond::value v, std::size_t* sink) {
  ond::object o;
  if (v.get_object().get(o)) return false;
  for (auto fr : o) {
    ond::field f;
    if (std::move(fr).get(f)) return false;
    std::string_view k, s;
    // The key must be taken before the value because On-Demand only moves forward through the
    // bytes, and || keeps that order. Both views point to memory that lasts until the parser
    // starts its next document.
    if (f.unescaped_key().get(k) || f.value().get_string().get(s)) return false;
    *sink += k.size() + s.size();
  }
  return true;
}

bool WalkPair(ond::value v, double* dsink, std::size_t* sink) {
  ond::array a;
  if (v.get_array().get(a)) return false;
  int i = 0;
  for (auto el : a) {
    ond::value ev;
    if (el.get(ev)) return false;
    // The first element is the numeric timestamp and what follows is read as a string. The sample
    // text is only unescaped and measured, not converted to a double, so this walk does less work
    // per point than a reader that fills a float column.
    if (i++ == 0) {
      double d;
      if (ev.get_double().get(d)) return false;
      *dsink += d;
    } else {
      std::string_view s;
      if (ev.get_string().get(s)) return false;
      *sink += s.size();
    }
  }
  return true;
}

bool WalkHistogram(ond::value v, double* dsink, std::size_t* sink) {
  ond::array a;
  if (v.get_array().get(a)) return false;
  int i = 0;
  for (auto el : a) {
    ond::value ev;
    if (el.get(ev)) return false;
    if (i++ == 0) {
      double d;
      if (ev.get_double().get(d)) return false;
      *dsink += d;
      continue;
    }
    ond::object o;
    if (ev.get_object().get(o)) return false;
    for (auto fr : o) {
      ond::field f;
      if (std::move(fr).get(f)) return false;
      std::string_view k;
      if (f.unescaped_key().get(k)) return false;
      // Keys other than buckets, here count and sum, are still decoded as strings although the
      // text is dropped, so that their bytes are paid for as well.
      if (k != "buckets") {
        std::string_view s;
        if (f.value().get_string().get(s)) return false;
        continue;
      }
      ond::array buckets;
      if (f.value().get_array().get(buckets)) return false;
      for (auto b : buckets) {
        ond::array cells;
        if (b.get_array().get(cells)) return false;
        int j = 0;
        for (auto c : cells) {
          // The first cell is the integer layout; the two boundaries and the count after it are
          // strings.
          if (j++ == 0) {
            std::int64_t r;
            if (c.get_int64().get(r)) return false;
            *sink += static_cast<std::size_t>(r);
          } else {
            std::string_view s;
            if (c.get_string().get(s)) return false;
            *sink += s.size();
          }
        }
      }
    }
  }
  return true;
}

bool BareWalk(std::string& body, int w, double* dsink, std::size_t* sink) {
  // Keeping the parser between calls lets it reuse its buffers, so iterations after the first do
  // not measure their allocation. It also means that only one walk may run at a time.
  static ond::parser parser;
  ond::document doc;
  // simdjson reads past the end of the text in whole blocks and returns an error when the capacity
  // leaves too little room for that, so body has to come from PaddedCopy.
  if (parser.iterate(body.data(), body.size(), body.capacity()).get(doc)) return false;
  ond::object root;
  if (doc.get_object().get(root)) return false;
  for (auto fr : root) {
    ond::field f;
    if (std::move(fr).get(f)) return false;
    std::string_view key;
    if (f.unescaped_key().get(key)) return false;
    if (key == "status") {
      std::string_view s;
      if (f.value().get_string().get(s)) return false;
      continue;
    }
    // Whatever key is not status is taken to be data. For exemplars it holds a list, for the other
    // workloads an object with resultType and result, so w has to match the body.
    if (w == kExemplars) {
      ond::array list;
      if (f.value().get_array().get(list)) return false;
      for (auto el : list) {
        ond::object o;
        if (el.get_object().get(o)) return false;
        for (auto sf : o) {
          ond::field g;
          if (std::move(sf).get(g)) return false;
          std::string_view k;
          if (g.unescaped_key().get(k)) return false;
          if (k == "seriesLabels") {
            if (!WalkLabels(g.value(), sink)) return false;
            continue;
          }
          ond::array ex;
          if (g.value().get_array().get(ex)) return false;
          for (auto e : ex) {
            ond::object eo;
            if (e.get_object().get(eo)) return false;
            for (auto ef : eo) {
              ond::field h;
              if (std::move(ef).get(h)) return false;
              std::string_view ek;
              if (h.unescaped_key().get(ek)) return false;
              if (ek == "labels") {
                if (!WalkLabels(h.value(), sink)) return false;
              } else if (ek == "value") {
                std::string_view s;
                if (h.value().get_string().get(s)) return false;
                *sink += s.size();
              } else {
                double d;
                if (h.value().get_double().get(d)) return false;
                *dsink += d;
              }
            }
          }
        }
      }
      continue;
    }
    ond::object data;
    if (f.value().get_object().get(data)) return false;
    for (auto df : data) {
      ond::field g;
      if (std::move(df).get(g)) return false;
      std::string_view k;
      if (g.unescaped_key().get(k)) return false;
      if (k == "resultType") {
        std::string_view s;
        if (g.value().get_string().get(s)) return false;
        continue;
      }
      ond::array series;
      if (g.value().get_array().get(series)) return false;
      for (auto s : series) {
        ond::object so;
        if (s.get_object().get(so)) return false;
        for (auto sf : so) {
          ond::field h;
          if (std::move(sf).get(h)) return false;
          std::string_view sk;
          if (h.unescaped_key().get(sk)) return false;
          if (sk == "metric") {
            if (!WalkLabels(h.value(), sink)) return false;
          } else if (sk == "value") {
            if (!WalkPair(h.value(), dsink, sink)) return false;
          } else {
            // What remains is values or histograms, both lists of samples; only the walker for one
            // sample differs.
            ond::array list;
            if (h.value().get_array().get(list)) return false;
            for (auto p : list) {
              ond::value pv;
              if (p.get(pv)) return false;
              if (!(sk == "values" ? WalkPair(pv, dsink, sink) : WalkHistogram(pv, dsink, sink)))
                return false;
            }
          }
        }
      }
    }
  }
  return true;
}

// Room is reserved first and the text appended, not assigned from a copy, so the string keeps the
// spare capacity that parsing needs behind the text.
std::string PaddedCopy(const std::string& body) {
  std::string b;
  promlib::converter::ReserveBody(b, body.size());
  b += body;
  return b;
}

void BM_BareWalk(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  // One copy serves all iterations because the walk leaves the bytes as they are. The reader takes
  // its string over, so BM_Reader needs a new copy each time.
  std::string body = PaddedCopy(Body(w));
  double dsink = 0;
  std::size_t sink = 0;
  for (auto _ : state) {
    if (!BareWalk(body, w, &dsink, &sink)) state.SkipWithError("bare walk failed");
    benchmark::DoNotOptimize(sink);
    benchmark::DoNotOptimize(dsink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Reads body into frames and, with arrow, encodes each of them, as a query
// does; a failure ends the benchmark with its error.
sdk::backend::DataResponse ReadAndEncode(benchmark::State& state, std::string body, bool arrow,
                                         std::size_t* last_arrow_bytes = nullptr) {
  auto r = ReadPrometheusStyleResult(std::move(body));
  if (r.Error) {
    state.SkipWithError(r.Error.message().c_str());
    return r;
  }
  if (!arrow) return r;
  for (const auto& f : r.Frames) {
    auto a = f->MarshalArrow();
    if (!a.ok()) {
      state.SkipWithError(a.error().message().c_str());
      break;
    }
    // Overwritten for each frame, so after the loop it holds the size of the last one, not a sum.
    if (last_arrow_bytes != nullptr) *last_arrow_bytes = a->size();
    benchmark::DoNotOptimize(a->data());
  }
  return r;
}

void BM_Reader(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const bool arrow = state.range(1) != 0;
  const std::string& body = Body(w);
  std::size_t frames = 0, arrow_bytes = 0;
  for (auto _ : state) {
    // Copying the body is kept out of the time, as is freeing the frames below. The frame count is
    // read before r is emptied.
    state.PauseTiming();
    std::string b = PaddedCopy(body);
    state.ResumeTiming();
    auto r = ReadAndEncode(state, std::move(b), arrow, &arrow_bytes);
    frames = r.Frames.size();
    state.PauseTiming();
    r = {};
    state.ResumeTiming();
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  if (arrow) state.counters["last_arrow_bytes"] = static_cast<double>(arrow_bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

long StatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests for a prefix. stol then skips the blanks after the key and stops
    // at the unit: "VmRSS:   12345 kB" gives 12345. A key that is not found gives -1.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// Peak resident memory of one query in a fresh process: the body, the
// parser's working memory and the frames, as a multiple of the body size.
// The body is either handed over whole in a string, or read as the plugin
// reads an answer from its connection, in 64 KiB pieces from a source whose
// own copy is not counted.
void BM_PeakMemory(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const bool arriving = state.range(1) != 0;
  // Asking for the size here builds the bodies before the fork, so the child inherits them and
  // their construction does not count towards its peak.
  const std::size_t size = Body(w).size();
  double ratio = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe");
    // The high-water mark belongs to a process, so the query runs in a child, where earlier
    // benchmarks cannot have raised it. The child reports its ratio through the pipe.
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const std::string& source = Body(w);
      std::string b = arriving ? std::string() : PaddedCopy(source);
      // Free heap pages go back to the system first; left in place, they would be part of the base
      // and the query could reuse them without showing any growth.
      malloc_trim(0);
      {
        // Writing 5 resets VmHWM to the current resident size. The inner scope closes the stream,
        // which flushes the write before the base is read.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
      }
      const long base = StatusKB("VmRSS:");
      sdk::backend::DataResponse r;
      if (arriving) {
        std::size_t pos = 0;
        sdk::core::Error read_err;
        r = promlib::converter::ReadPrometheusStyleResult(
            [&](char* p, std::size_t len) {
              promlib::converter::BodyRead got;
              // A piece is bounded by the room offered, the bytes left and 64 KiB. With enough
              // room, a body of 150000 bytes arrives as 65536, 65536 and 18928, and the last piece
              // already carries end.
              got.n = std::min({len, source.size() - pos, std::size_t{64} << 10});
              std::memcpy(p, source.data() + pos, got.n);
              pos += got.n;
              got.end = pos == source.size();
              return got;
            },
            size, &read_err);
        // _exit leaves without running exit handlers or flushing the stdio buffers inherited from
        // the parent, which would otherwise be written twice.
        if (read_err) _exit(1);
      } else {
        r = ReadPrometheusStyleResult(std::move(b));
      }
      const long peak = StatusKB("VmHWM:");
      // A body handed over whole was already resident at the base, so its size is added back; an
      // arriving one is built after the base and shows up in the peak. With 10000000 bytes and a
      // growth of 20000 kB the ratio is 3.048 when whole and 2.048 when arriving.
      const double held = (arriving ? 0.0 : static_cast<double>(size)) + (peak - base) * 1024.0;
      double out = held / static_cast<double>(size);
      if (write(fds[1], &out, sizeof out) != sizeof out) _exit(1);
      _exit(r.Error ? 1 : 0);
    }
    // The parent must drop its own write end: otherwise, if the child died before writing, the
    // read below would wait forever instead of seeing the end of the pipe.
    close(fds[1]);
    if (read(fds[0], &ratio, sizeof ratio) != sizeof ratio) state.SkipWithError("child failed");
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.counters["body_MB"] = static_cast<double>(size) / 1e6;
  state.counters["peak_over_body"] = ratio;
}

// Each thread reads the answer and encodes its frames, one thread alone and
// two side by side in one process, as concurrent queries do in the plugin:
// with real time per answer, the two-thread figure shows whether the heap's
// locks let them run in parallel (linked with the plugin's allocator).
void BM_ReaderConcurrent(benchmark::State& state) {
  const std::string& body = Body(static_cast<int>(state.range(0)));
  // Unlike in BM_Reader, the copy and the release of the frames are inside the time, since
  // allocating and freeing are what the threads contend for.
  for (auto _ : state) ReadAndEncode(state, PaddedCopy(body), true);
}

void Workloads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"workload"});
  for (int w = kWide; w <= kExemplars; w++) b->Args({w});
}
void ReaderWorkloads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"workload", "arrow"});
  for (int arrow = 0; arrow <= 1; arrow++) {
    for (int w = kWide; w <= kExemplars; w++) b->Args({w, arrow});
  }
}

BENCHMARK(BM_BareWalk)->Apply(Workloads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reader)->Apply(ReaderWorkloads)->Unit(benchmark::kMillisecond);
void MemoryWorkloads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"workload", "arriving"});
  for (int arriving = 0; arriving <= 1; arriving++) {
    for (int w = kWide; w <= kExemplars; w++) b->Args({w, arriving});
  }
}

BENCHMARK(BM_ReaderConcurrent)
    ->Apply(Workloads)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// One iteration is one child and one ratio; further ones would only overwrite the figure.
BENCHMARK(BM_PeakMemory)->Apply(MemoryWorkloads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
