#pragma once

#include <Kokkos_Core.hpp>

#include <sstream>
#include <string>

namespace Vornex::Details::KokkosExt
{

// The version of the Kokkos this library is built against, as
// "major.minor.patch" in decimal. Host only; it never fails.
inline std::string version()
{
  std::ostringstream text;
  text << KOKKOS_VERSION_MAJOR << '.' << KOKKOS_VERSION_MINOR << '.'
       << KOKKOS_VERSION_PATCH;
  return text.str();
}

} // namespace Vornex::Details::KokkosExt
