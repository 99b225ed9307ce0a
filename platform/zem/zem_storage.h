// Where the configuration library keeps configurations (README.md, "Files"): the paths, and the
// checks that keep a product code or instance name from steering a path.
#pragma once

#include <string>

#include "platform/zem/zem_string.h"

namespace ZEM {

// The one rule for each kind of name that reaches file names, registry keys, service names and
// argument vectors. A product code: two ASCII letters or digits.
bool isValidProductCode(const String& productCode);
// An instance name: empty, or ASCII letters, digits, "_", "-" and "." (not first), at most 64
// characters. Compared exactly wherever an instance is found (case matters).
bool isValidInstanceName(const String& instance);

// A product code is compared without regard to case wherever it is part of a name: an existing
// file whose name differs from the built one only in the case of the host and product code is the
// product's file, and a new file gets the name as built. The instance name is compared exactly.
// "<config dir><host>_<PC>_<INST>.cfg". False (with a trace) when the configuration directory is
// unknown or a name is refused.
bool instanceConfigPath(const String& productCode, const String& instance, std::string* path);
// "<config dir><host>_<PC>.basic".
bool basicConfigPath(const String& productCode, std::string* path);
// "<config dir><host>_<PC>.vhx".
bool vhxSettingsPath(const String& productCode, std::string* path);

}  // namespace ZEM
