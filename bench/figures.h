#pragma once

#include <algorithm>
#include <vector>

#include "tests/harness/child_process.h"

// The middle of `values` (the mean of the two middle ones for an even count).
inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What runs of one program took: wall and CPU seconds and peak resident
// memory, each the median over the runs.
struct Figures {
  double wall, cpu;
  long rssKiB;
};

inline Figures Medians(const std::vector<ProcessResult>& runs) {
  std::vector<double> wall, cpu, rss;
  for (const ProcessResult& run : runs) {
    wall.push_back(run.wallSeconds);
    cpu.push_back(run.cpuSeconds);
    rss.push_back(static_cast<double>(run.maxRssKiB));
  }
  return {Median(wall), Median(cpu), static_cast<long>(Median(rss))};
}
