#pragma once
// A check of stored JSON text that reads it once without building anything,
// so the store can hand rows on as they stand instead of parsing and writing
// them again. It proves what it can of the form the store writes: anything it
// cannot prove is left to the strict reader.

#include <string_view>

namespace stored_json {

// True when `text` is one JSON value that json_policy::parse accepts and
// whose object keys are free of escapes and strictly ascending in byte order
// at every depth (so no key repeats), as the store's encoding writes them;
// numbers no longer than 32 characters with at most two exponent digits, no
// \u escape of a surrogate, at most 64 containers deep. False says only that
// the text is outside that form: the strict reader decides.
bool plainly_sound(std::string_view text);

}  // namespace stored_json
