#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace VornexTest
{

// Calls f with standard output captured and returns what f returns. The
// captured text goes to *printed, when given, whether f returns or throws.
template <class Function>
auto capturingStdout(Function &&f, std::string *printed)
{
  auto const release = [printed] {
    auto const output = ::testing::internal::GetCapturedStdout();
    if (printed)
      *printed = output;
  };
  ::testing::internal::CaptureStdout();
  try
  {
    auto result = std::forward<Function>(f)();
    release();
    return result;
  }
  catch (...)
  {
    release();
    throw;
  }
}

} // namespace VornexTest
