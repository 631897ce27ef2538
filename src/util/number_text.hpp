#pragma once

#include <string>

namespace virn {

// The one text form of a double wherever one is written into text (log
// lines, event texts, CSV exports): the shortest decimal that reads back as
// the same double, "12.0" for whole numbers, exponent form ("1e-05",
// "1e+16") when the decimal exponent is below -4 or at least 16, and
// "inf", "-inf", "nan".
std::string format_double(double value);

}  // namespace virn
