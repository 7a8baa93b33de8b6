// Pieces of the store's JSON files, written by hand so that the form (key
// order, two-space indentation, number forms) stays exactly as it is read
// back by older and newer builds. Strings are quoted by text::json_quoted.
#pragma once

#include <string>
#include <string_view>

namespace sorvat::store::json_text {

// The shortest form that reads back to the same value, with ".0" on whole
// numbers; only called with finite values.
std::string number(double value);

}  // namespace sorvat::store::json_text
