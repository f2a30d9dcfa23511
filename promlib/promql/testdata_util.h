// Reading the expression corpora in testdata/ (tests only).
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace promlib::promql::testing {

inline std::string TestdataPath(const std::string& name) {
  const char* dir = std::getenv("PROMQL_TESTDATA");
  return std::string(dir ? dir : PROMQL_TESTDATA_DIR) + "/" + name;
}

// Non-empty lines that are not "# " comments of the file.
inline std::vector<std::string> ReadLines(const std::string& name) {
  std::ifstream in(TestdataPath(name));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("# ", 0) == 0) continue;
    out.push_back(line);
  }
  return out;
}

// Lines of the form "left<TAB>right".
inline std::vector<std::pair<std::string, std::string>> ReadPairs(const std::string& name) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : ReadLines(name)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

}  // namespace promlib::promql::testing
