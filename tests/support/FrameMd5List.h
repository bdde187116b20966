// The reference picture lists of tests/reference: ffmpeg framemd5 output
// ("#tb 0: num/den" time base lines, then "stream, dts, pts, duration,
// size, md5" per picture). Only stream 0 is read.
#pragma once

#include <cstdint>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace vptest {

struct ReferencePicture {
  int64_t ptsNs;
  uint64_t size;  // bytes of the packed planes
  std::string md5;
};

inline void PrintTo(const ReferencePicture& p, std::ostream* os) {
  *os << "{reference at " << p.ptsNs << " ns, " << p.size << " bytes, md5 " << p.md5 << "}";
}

inline std::string ReferencePath(const std::string& relative) {
  return std::string(VP_SOURCE_DIR) + "/tests/reference/" + relative;
}

// Empty when the list is missing.
inline std::vector<ReferencePicture> ReadFrameMd5(const std::string& path) {
  std::ifstream in(path);
  std::vector<ReferencePicture> pictures;
  int64_t num = 1, den = 1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#tb 0:", 0) == 0) {
      std::sscanf(line.c_str(), "#tb 0: %lld/%lld", reinterpret_cast<long long*>(&num),
                  reinterpret_cast<long long*>(&den));
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, ',');) {
      const size_t first = field.find_first_not_of(' ');
      fields.push_back(first == std::string::npos ? "" : field.substr(first));
    }
    if (fields.size() < 6 || fields[0] != "0") continue;
    const long long pts = std::stoll(fields[2]);
    pictures.push_back({static_cast<int64_t>(pts * 1000000000LL * num / den), std::stoull(fields[4]), fields[5]});
  }
  return pictures;
}

}  // namespace vptest
