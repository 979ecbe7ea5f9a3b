// The one reader of a training run's console trace in the tests: its
// documented parts (three start lines, the progress lines, the end line, the
// action summary) and the counts the summary prints.
#ifndef VELBROOK_TRACE_H
#define VELBROOK_TRACE_H

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The count of one line of the action summary ("Added", "Deleted",
// "Reestimated", "Deferred"); 0 when the line is absent.
inline int summary_count(const std::string& console, const std::string& label) {
  const std::size_t at = console.find("\n" + label + "\t");
  return at == std::string::npos ? 0 : std::atoi(console.c_str() + at + label.size() + 1);
}

// The number of the summary's last line, "Total of N likelihood updates";
// -1 when it is absent.
inline int summary_updates(const std::string& console) {
  const std::string label = "\nTotal of ";
  const std::size_t at = console.find(label);
  return at == std::string::npos ? -1 : std::atoi(console.c_str() + at + label.size());
}

struct trace {
  std::vector<std::string> head;  // the three start lines
  std::vector<int> progress;      // iterations of the progress lines
  std::string end;                // the line after the progress lines
  std::vector<std::string> summary;
  int added = 0, deleted = 0, reestimated = 0, deferred = 0, updates = -1;
};

// Splits a run's console output into its documented parts. A progress line
// must match its likelihood's format exactly; the first line that does not
// ends the progress part.
inline trace parse_trace(const std::string& text, bool gaussian) {
  trace t;
  const std::vector<std::string> all = lines(text);
  const std::regex progress(gaussian
                                ? R"( *(\d+)> L = -?\d+\.\d{6}\t Gamma = \d+\.\d{2} \(M = \d+\)\t s=\d+\.\d{3} )"
                                : R"( *(\d+)> L = -?\d+\.\d{6}\t Gamma = \d+\.\d{2} \(M = \d+\))");
  std::size_t k = 0;
  for (; k < all.size() && k < 3; ++k) t.head.push_back(all[k]);
  std::smatch match;
  for (; k < all.size() && std::regex_match(all[k], match, progress); ++k)
    t.progress.push_back(std::stoi(match[1]));
  if (k < all.size()) t.end = all[k++];
  for (; k < all.size(); ++k) t.summary.push_back(all[k]);
  t.added = summary_count(text, "Added");
  t.deleted = summary_count(text, "Deleted");
  t.reestimated = summary_count(text, "Reestimated");
  t.deferred = summary_count(text, "Deferred");
  t.updates = summary_updates(text);
  return t;
}

}  // namespace

#endif
