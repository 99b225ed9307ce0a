/*
 * Builds absolute file paths from a directory and a bare file name, and trims directory texts,
 * without keeping state or checking that the result exists.
 */
#include "platform/agentutil/paths.h"

#include <cstring>
#include <filesystem>

#include "platform/trace/trace.h"

namespace fs = std::filesystem;

std::optional<std::string> ZOX0_ConstructFullyQualifiedName(const char* directory,
                                                            const char* fileName) {
  if (fileName == nullptr || *fileName == '\0' || std::strcmp(fileName, ".") == 0 ||
      std::strcmp(fileName, "..") == 0 || std::strchr(fileName, '/') != nullptr) {
    LOQ1_TRACE(loq1::kError, "Error: <%s> is not a file name",
               fileName != nullptr ? fileName : "(null)");
    return std::nullopt;
  }
  std::error_code ec;
  // Both branches report failure through ec instead of throwing, so the one test below covers
  // them.
  fs::path base = directory != nullptr && *directory != '\0' ? fs::absolute(directory, ec)
                                                              : fs::current_path(ec);
  if (ec) {
    LOQ1_TRACE(loq1::kError, "Error: cannot resolve directory <%s>: %s",
               directory != nullptr ? directory : "(working directory)", ec.message().c_str());
    return std::nullopt;
  }
  // The path operator adds a separator only where one is missing, so "/d" and "/d/" both give
  // "/d/F".
  return (base / fileName).string();
}

std::string ZOX0_CheckPathSpec(const char* directory) {
  if (directory == nullptr || *directory == '\0') return ".";
  // Stopping at one character keeps the root: "///" shrinks to "/", not to an empty text.
  std::string text(directory);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}
