// The models' credits as the About sheet shows them: one JSON array text.
#pragma once

#include <string_view>

namespace sorvat::app {

extern const std::string_view CREDITS_JSON;

}
