// JSON text for tavo's --json output. Pure functions, any thread.
#pragma once

#include <string>

namespace json {

// A JSON string literal, quotes included. Text from a box may be any bytes:
// control characters are escaped, and every byte that is not part of a
// well-formed UTF-8 sequence (overlong forms, surrogates, code points above
// U+10FFFF, stray continuation bytes) becomes U+FFFD, so that the output is
// always valid UTF-8 and valid JSON.
std::string quote(const std::string& text);

}  // namespace json
