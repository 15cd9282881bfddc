// The module's members in registration order.
#pragma once

#include <vector>

#include "py/bind.hpp"

namespace kp::py {

// The registered classes and functions in the module's order; false with
// SystemError set when one is registered twice or is not a known member.
bool kelpra_members(std::vector<const ClassEntry*>& classes, std::vector<const FnEntry*>& functions);
// Whether `name` is one of the module's classes or functions.
bool is_kelpra_member(const char* name);

}  // namespace kp::py
