// Feeds arbitrary text to the parser: it must never crash, and whatever
// parses must print to text that parses again and prints the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "promlib/promql/parser.h"

using promlib::promql::ParseExpr;
using promlib::promql::ParseMetricSelector;
using promlib::promql::ParseOptions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Bounds the cost of one run, and keeps the size within int for the casts in the messages below.
  if (size > 64 * 1024) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)ParseMetricSelector(input);
  // The flag changes which texts parse, so both grammars are tried.
  for (bool extended : {false, true}) {
    ParseOptions opts;
    opts.enable_extended_range_selectors = extended;
    auto first = ParseExpr(input, opts);
    if (!first.ok()) {
      // A failure has to explain itself, so an empty message counts as a crash.
      if (first.error().message().empty()) std::abort();
      continue;
    }
    std::string printed = (*first)->String();
    // Uses the same options, since the printed text may contain modifiers that need the flag.
    auto second = ParseExpr(printed, opts);
    if (!second.ok()) {
      std::fprintf(stderr, "printed text does not parse\ninput:   %.*s\nprinted: %s\nerror:   %s\n",
                   static_cast<int>(input.size()), input.data(), printed.c_str(),
                   second.error().message().c_str());
      std::abort();
    }
    std::string reprinted = (*second)->String();
    // The first printing may differ from the input, but printing again must change nothing.
    if (reprinted != printed) {
      std::fprintf(stderr, "printing is not stable\ninput:   %.*s\nprinted: %s\nagain:   %s\n",
                   static_cast<int>(input.size()), input.data(), printed.c_str(), reprinted.c_str());
      std::abort();
    }
  }
  return 0;
}
