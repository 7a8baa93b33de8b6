#include "json_text.h"

#include <charconv>
#include <cstdio>

namespace sorvat::store::json_text {

std::string number(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, end);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace sorvat::store::json_text
