// The configuration stream: the text form in which configurations cross standard input and
// output and are stored (README.md has the format). One parser and one writer, used by
// ConfigParser and ConfigWriter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/zem/zem_config.h"

namespace ZEM {

inline constexpr char kFullConfigMarker[] = "FULL_CONFIG";
inline constexpr char kInstanceMarker[] = "INSTANCE=";
// A stream or stored file larger than this, or a line longer, is refused.
inline constexpr size_t kMaxStreamBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Parses `text` into a new configuration `*out` (emptied first). False with *error set ("line N:
// ..." or a whole-text reason) for a text that is not a stream; *out is then empty. *full (when
// given) tells whether the text began with the line "FULL_CONFIG".
bool parseStream(std::string_view text, AgentConfig* out, std::string* error, bool* full = nullptr);

// Appends one section ("[name]" and its "key=value" lines) to `text`; false with *error set when
// it cannot be written (see formatInstance).
bool formatSection(const ConfigSection& section, std::string* text, std::string* error);

// Appends one instance (every section but those named in `leaveOut`, which may be null) to
// `text`. False with *error set when a name or value cannot be written: a line break, carriage
// return or zero byte anywhere, an empty key or section name, a key holding "=" or beginning
// with "[", or the key "INSTANCE".
bool formatInstance(const InstanceConfig& instance, const char* const* leaveOut, std::string* text,
                    std::string* error);

// A value as it may appear in a trace: a value in either password form, or the value of an entry
// whose name mentions a password, is shown as "****" (after the form's prefix, when it has one).
std::string traceableValue(const String& name, const String& value);
// A whole stream as it may appear in a trace: every "key=value" line's value as traceableValue
// shows it; other lines as they are.
std::string traceableStream(std::string_view text);

}  // namespace ZEM
