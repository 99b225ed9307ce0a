// How the agent core splits its texts (definition texts from the DCH server, group records,
// attribute tokens, the work file) into fields: the one splitter every reader of them uses.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace udl {

// The field of `text` that starts at `pos` and runs to the next `separator` (or to the end of
// the text); `pos` then stands behind that separator. nullopt once the text is used up, so that
// "a,b" gives "a", "b", then nullopt, and "a," gives "a", "", then nullopt. The field views
// `text`.
std::optional<std::string_view> nextField(std::string_view text, size_t& pos, char separator);

// The rest of `text` from `pos` on, separators included (a last field that may hold them);
// nullopt once the text is used up.
std::optional<std::string_view> restField(std::string_view text, size_t& pos);

}  // namespace udl
