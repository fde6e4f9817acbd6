#pragma once

#include <string>

namespace tamrixisp {

// The shortest decimal text that reads back as the same double: plain with at least one
// digit after the point for 0 and magnitudes from 0.0001 on (2.0, 0.53125), exponent form
// with sign and two digits below that (5e-05).
std::string shortest_decimal(double value);

}  // namespace tamrixisp
