// Small helpers of the benchmarks' timed rounds: milliseconds of a steady
// clock's interval, the median of the rounds, and the machine's load average
// (printed beside the figures, since a loaded machine slows both sides).
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace pelmar::bench {

inline double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "/proc/loadavg"'s three averages.
inline std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace pelmar::bench
