// Tests only: the web-services tests' temporary directory.
#pragma once

#include "platform/base/testsupport/temp_dir.h"

namespace websvc_testing {

class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("websvc_test") {}
};

}  // namespace websvc_testing
