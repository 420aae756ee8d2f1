#pragma once

#include <nlohmann/json_fwd.hpp>

namespace portable {

// Empties `value` and everything in it, innermost first, without allocating.
//
// The JSON library destroys an array or object by first moving its members
// into a vector of their own (so that deep values cannot overflow the
// stack), an allocation inside a destructor: when memory runs out there,
// the process ends. A value emptied first needs no such vector. Requests are
// checked to be at most kMaxRequestDepth deep before they are parsed, and
// replies are built from them, so the recursion here is bounded.
void EmptyWithoutAllocating(nlohmann::json& value) noexcept;

// Empties a value when it goes out of scope (see EmptyWithoutAllocating).
class EmptiedOnExit {
 public:
  explicit EmptiedOnExit(nlohmann::json& value) : value_(value) {}
  ~EmptiedOnExit() { EmptyWithoutAllocating(value_); }
  EmptiedOnExit(const EmptiedOnExit&) = delete;
  EmptiedOnExit& operator=(const EmptiedOnExit&) = delete;

 private:
  nlohmann::json& value_;
};

}  // namespace portable
