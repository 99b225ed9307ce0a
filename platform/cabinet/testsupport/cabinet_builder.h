// Cabinets for tests: made by gcab from a staging tree, or written byte by byte for what gcab
// will not store (absolute, drive-letter and ".." names, names of any length, odd flags).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace cabinet_testing {

// Runs gcab: a new cabinet `cabinetPath` of the files `names` (relative to `stagingDirectory`,
// "/" between components; gcab stores "\"). With `compress`, MS-ZIP blocks, else stored ones.
// True when gcab succeeded; *output gets what it printed.
inline bool makeCabinetWithGcab(const std::string& stagingDirectory,
                                const std::vector<std::string>& names,
                                const std::string& cabinetPath, bool compress,
                                std::string* output = nullptr) {
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "cd \"$1\" && shift && exec gcab \"$@\"", "gcab-in",
                                   stagingDirectory, "-c"};
  if (compress) argv.push_back("-z");
  argv.push_back(std::filesystem::absolute(cabinetPath).string());
  argv.insert(argv.end(), names.begin(), names.end());
  std::string out, err;
  ProcessResult result = runProcess(argv, &out, &err);
  if (output != nullptr) *output = out + err;
  return result.outcome == ProcessOutcome::kRan && result.exitCode == 0;
}

struct CabinetFile {
  std::string name;  // stored as given: bytes, no conversion, no terminating zero
  std::string contents;
  uint16_t attributes = 0x20;  // archive
  uint16_t folderIndex = 0;    // 0xFFFD/0xFFFE/0xFFFF: continued from or into another cabinet
  // With sharedSize > 0: no contents of its own, the entry is `sharedSize` bytes of the folder
  // from `sharedOffset` on (bytes that other entries hold).
  uint32_t sharedOffset = 0;
  uint32_t sharedSize = 0;
};

// The flags of a cabinet header.
constexpr uint16_t kCabinetHasPrevious = 0x01;
constexpr uint16_t kCabinetHasNext = 0x02;

// The bytes of a cabinet of one folder of stored (uncompressed) blocks without checksums. With
// kCabinetHasPrevious or kCabinetHasNext the header names "other.cab" on "disk".
inline std::string writeCabinetBytes(const std::vector<CabinetFile>& files, uint16_t flags = 0) {
  auto put16 = [](std::string* out, uint32_t value) {
    out->push_back(static_cast<char>(value & 0xFF));
    out->push_back(static_cast<char>((value >> 8) & 0xFF));
  };
  auto put32 = [&](std::string* out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
  };
  std::string data;
  for (const CabinetFile& file : files) data += file.contents;

  std::string setNames;
  if (flags & kCabinetHasPrevious) setNames += std::string("other.cab\0disk\0", 15);
  if (flags & kCabinetHasNext) setNames += std::string("other.cab\0disk\0", 15);

  std::string fileRecords;
  uint32_t offset = 0;
  for (const CabinetFile& file : files) {
    bool shared = file.sharedSize > 0;
    put32(&fileRecords, shared ? file.sharedSize : static_cast<uint32_t>(file.contents.size()));
    put32(&fileRecords, shared ? file.sharedOffset : offset);
    put16(&fileRecords, file.folderIndex);
    put16(&fileRecords, (46u << 9) | (12u << 5) | 17u);  // 2026-12-17
    put16(&fileRecords, (12u << 11) | (30u << 5));       // 12:30:00
    put16(&fileRecords, file.attributes);
    fileRecords += file.name;
    fileRecords.push_back('\0');
    offset += static_cast<uint32_t>(file.contents.size());
  }

  constexpr size_t kBlock = 32768;
  std::string blocks;
  uint32_t blockCount = 0;
  for (size_t start = 0; start < data.size(); start += kBlock) {
    std::string piece = data.substr(start, kBlock);
    put32(&blocks, 0);  // no checksum
    put16(&blocks, static_cast<uint32_t>(piece.size()));
    put16(&blocks, static_cast<uint32_t>(piece.size()));
    blocks += piece;
    ++blockCount;
  }

  const uint32_t headerSize = 36 + static_cast<uint32_t>(setNames.size());
  const uint32_t folderOffset = headerSize;
  const uint32_t filesOffset = folderOffset + 8;
  const uint32_t dataOffset = filesOffset + static_cast<uint32_t>(fileRecords.size());
  const uint32_t total = dataOffset + static_cast<uint32_t>(blocks.size());

  std::string cabinet = "MSCF";
  put32(&cabinet, 0);
  put32(&cabinet, total);
  put32(&cabinet, 0);
  put32(&cabinet, filesOffset);
  put32(&cabinet, 0);
  cabinet.push_back(3);  // format 1.3
  cabinet.push_back(1);
  put16(&cabinet, 1);  // folders
  put16(&cabinet, static_cast<uint32_t>(files.size()));
  put16(&cabinet, flags);
  put16(&cabinet, 0x1234);  // set id
  put16(&cabinet, (flags & kCabinetHasPrevious) ? 1 : 0);
  cabinet += setNames;
  put32(&cabinet, dataOffset);
  put16(&cabinet, blockCount);
  put16(&cabinet, 0);  // stored
  cabinet += fileRecords;
  cabinet += blocks;
  return cabinet;
}

// Writes the file, making its missing parent directories.
inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace cabinet_testing
