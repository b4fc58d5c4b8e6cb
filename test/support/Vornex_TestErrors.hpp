#pragma once

#include <Vornex_Exception.hpp>

#include <string>
#include <utility>

namespace VornexTest
{

// The whole what() text of the Vornex::SearchException that f throws, or
// "no exception" when f returns. Other exceptions pass through.
template <class Function>
std::string errorOf(Function &&f)
{
  try
  {
    std::forward<Function>(f)();
  }
  catch (Vornex::SearchException const &e)
  {
    return e.what();
  }
  return "no exception";
}

} // namespace VornexTest
