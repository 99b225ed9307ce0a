// A registry of its own for one test: a fresh root directory (named after the process and the
// running test) made at construction and removed, with the root setting restored, at destruction.
// Tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/registry/registry.h"

namespace registry {

class ScopedRegistryRoot {
 public:
  ScopedRegistryRoot()
      : root_(std::filesystem::temp_directory_path() /
              ("registry_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    setRootDirectory(root_.string());
  }
  ~ScopedRegistryRoot() {
    setRootDirectory("");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScopedRegistryRoot(const ScopedRegistryRoot&) = delete;
  ScopedRegistryRoot& operator=(const ScopedRegistryRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace registry
