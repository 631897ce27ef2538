#pragma once

#include <string>

namespace virn {

// A random (version 4, RFC 4122 variant) UUID in its 36-character lower-case
// hyphenated form. The 122 random bits come from the operating system's
// entropy source, so ids drawn in different worker processes never follow
// one another's sequence (a seeded generator copied by fork would).
std::string uuid4();

}  // namespace virn
