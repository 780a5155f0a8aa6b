// Test support: node directories with event files on the real file system.
// Includes privileges.hpp, for the tests that run a piece as another user.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/privileges.hpp"

namespace testsupport {

/// The whole content of a file, byte for byte.
inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

/// The names in a directory, sorted.
inline std::vector<std::string> SortedEntries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// A 256-byte record whose every byte tells its record and offset apart
/// (so a test sees any byte that moved), with the flag byte given.
inline std::string PatternRecord(int number, std::uint8_t flags) {
  std::string record(256, '\0');
  for (int i = 0; i < 256; ++i)
    record[static_cast<std::size_t>(i)] = static_cast<char>((number * 37 + i * 11 + 1) & 0xFF);
  record[21] = static_cast<char>(flags);
  return record;
}

/// Records 1..count made by PatternRecord, each with the flag byte flags.
inline std::string PatternRecords(int count, std::uint8_t flags) {
  std::string bytes;
  for (int n = 1; n <= count; ++n) bytes += PatternRecord(n, flags);
  return bytes;
}

/// Makes base/<node>/<nwork>/<eventFile> holding bytes; returns the node directory.
inline std::filesystem::path MakeNode(const std::filesystem::path& base, const std::string& bytes,
                                      const std::string& node = "node1",
                                      const std::string& nwork = "NWORK",
                                      const std::string& eventFile = "EVENTS.DAT") {
  const std::filesystem::path nodeDirectory = base / node;
  std::filesystem::create_directories(nodeDirectory / nwork);
  WriteBytes(nodeDirectory / nwork / eventFile, bytes);
  return nodeDirectory;
}

}  // namespace testsupport
