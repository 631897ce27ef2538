#pragma once

#include <string>
#include <string_view>

namespace html {

// Decodes HTML character references in text as a browser does in content:
// named references from the full standard set (with the legacy forms that may
// omit the ";", matched longest first), decimal "&#NNN;" and hexadecimal
// "&#xHHH;" references (";" optional). Code points that are not characters
// follow the standard's replacements: 0, surrogates and values past U+10FFFF
// become U+FFFD, 0x80-0x9F map through Windows-1252, and other control or
// non-character code points are dropped. Anything that is no reference stays
// as written. Input and output are UTF-8.
std::string unescape(std::string_view text);

}  // namespace html
