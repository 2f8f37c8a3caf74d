// Reading what sparc64-linux-gnu-objdump printed, for the tests that compare
// the plug-in's text with it.
#pragma once

#include <stdint.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tolvy_test {

// One instruction line of objdump -d or -D.
struct ObjdumpLine {
  uintptr_t address;
  uint32_t word;
  std::string text;  // as objdump printed it
};

inline bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Instruction lines: "   2ec00:\t9d e3 bf 50 \tsave  %sp, -176, %sp"
inline std::vector<ObjdumpLine> read_objdump(const std::string &path) {
  std::vector<ObjdumpLine> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(":\t");
    if (colon == std::string::npos || line.size() < colon + 15) continue;
    size_t first = line.find_first_not_of(' ');
    if (first == colon) continue;
    bool address_ok = true;
    for (size_t k = first; k < colon; ++k) address_ok = address_ok && is_hex(line[k]);
    if (!address_ok) continue;
    ObjdumpLine l;
    l.address = std::stoull(line.substr(first, colon - first), nullptr, 16);
    std::istringstream bs(line.substr(colon + 2, 12));
    l.word = 0;
    for (int k = 0; k < 4; ++k) {
      std::string b;
      bs >> b;
      l.word = l.word << 8 | static_cast<uint32_t>(std::stoul(b, nullptr, 16));
    }
    l.text = line.substr(colon + 15);
    lines.push_back(l);
  }
  return lines;
}

inline std::vector<unsigned char> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// The big-endian word at bytes[offset].
inline uint32_t word_at(const std::vector<unsigned char> &bytes, size_t offset) {
  return uint32_t(bytes[offset]) << 24 | uint32_t(bytes[offset + 1]) << 16 |
         uint32_t(bytes[offset + 2]) << 8 | bytes[offset + 3];
}

}  // namespace tolvy_test
