#pragma once

#include <Kokkos_Macros.hpp>

#include <type_traits>

namespace Vornex
{

// What a spatial callback tells the traversal after a match: Proceed walks
// on, Stop ends the walk of that predicate at once (no further node is
// tested for it and the callback is not called again for it). Other
// predicates are not affected.
enum class TraversalDecision
{
  Proceed,
  Stop
};

namespace Details
{

// Calls callback(predicate, value) and tells whether the walk must end. A
// callback that returns nothing is treated as one that always proceeds.
template <class Callback, class Predicate, class Value>
KOKKOS_FORCEINLINE_FUNCTION bool
invokeCallbackAndCheckStop(Callback const &callback, Predicate const &predicate,
                           Value const &value)
{
  using Result = decltype(callback(predicate, value));
  if constexpr (std::is_same_v<Result, TraversalDecision>)
  {
    return callback(predicate, value) == TraversalDecision::Stop;
  }
  else
  {
    static_assert(std::is_void_v<Result>,
                  "a spatial callback returns a TraversalDecision or nothing");
    callback(predicate, value);
    return false;
  }
}

} // namespace Details

} // namespace Vornex
