#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

namespace Vornex::Details
{

// Splits n into D positive factors whose product is n, as close to each other
// as a greedy placement of its prime factors makes them, in descending order.
// Used to lay a number of ranks out on a D-dimensional grid. Every factor is
// 1 when n is below 2, negative numbers included. Host only.
//
// The primes are found by trial division and placed largest first, each into
// the currently smallest factor: 12 gives (3, 2, 2) and 72 gives (6, 4, 3)
// for D = 3, and 6 gives (3, 2) for D = 2. A prime p gives (p, 1, ..., 1).
template <int D>
std::array<int, D> closestFactors(int n)
{
  static_assert(D > 0, "a grid needs at least one dimension");

  std::array<int, D> factors;
  factors.fill(1);
  if (n < 2)
    return factors;

  // The divisor never goes back: once the factors of b are divided out,
  // no smaller divisor can divide what is left.
  std::vector<int> primes;
  for (int b = 2; n > 1;)
  {
    while (n % b != 0)
      ++b;
    primes.push_back(b);
    n /= b;
  }

  // factors stays in ascending order, so its first entry is the smallest.
  for (auto p = primes.rbegin(); p != primes.rend(); ++p)
  {
    factors[0] *= *p;
    std::sort(factors.begin(), factors.end());
  }
  std::sort(factors.begin(), factors.end(), std::greater<>());
  return factors;
}

} // namespace Vornex::Details
