#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace Vornex
{

// The library's one exception type: a violated precondition of a host entry
// point. Device code never throws.
class SearchException : public std::logic_error
{
public:
  SearchException(std::string const &msg)
      : std::logic_error(std::string("Vornex exception: ") + msg)
  {}
};

namespace Details
{

// The message names the header relative to the source root and without its
// extension, so that it reads the same whatever directory the build used.
// Installed headers live under include/vornex/<area>/ and are named as the
// source tree names them.
inline std::string sourcePathForMessage(std::string_view file)
{
  // The innermost root wins, so that a checkout that itself sits below a
  // directory called src still names its headers from its own root.
  std::string_view best_root;
  auto best_pos = std::string_view::npos;
  for (std::string_view root : {"/src/", "/benchmarks/", "/vornex/"})
  {
    auto const pos = file.rfind(root);
    if (pos != std::string_view::npos &&
        (best_pos == std::string_view::npos || pos > best_pos))
    {
      best_pos = pos;
      best_root = root;
    }
  }
  std::string result(file);
  if (best_pos != std::string_view::npos)
  {
    auto const tail = file.substr(best_pos + 1);
    result = (best_root == "/vornex/")
                 ? "src/" + std::string(tail.substr(best_root.size() - 1))
                 : std::string(tail);
  }
  auto const dot = result.rfind('.');
  auto const slash = result.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    result.erase(dot);
  return result;
}

[[noreturn]] inline void throwFailedCondition(char const *condition,
                                              char const *file, int line)
{
  throw SearchException(std::string(condition) + ", failed at " +
                        sourcePathForMessage(file) + ":" +
                        std::to_string(line) + ".");
}

} // namespace Details
} // namespace Vornex

// Checked in every build type: these guard host entry points, never kernels.
#define VORNEX_ASSERT(condition)                                               \
  do                                                                           \
  {                                                                            \
    if (!(condition))                                                          \
      ::Vornex::Details::throwFailedCondition(#condition, __FILE__, __LINE__); \
  } while (false)
