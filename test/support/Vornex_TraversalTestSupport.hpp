#pragma once

#include <Vornex_Algorithms.hpp>
#include <Vornex_BVH.hpp>
#include <Vornex_Callbacks.hpp>
#include <Vornex_Core.hpp>
#include <Vornex_TestCases.hpp>
#include <Vornex_TestCoordinates.hpp>
#include <Vornex_TestViews.hpp>

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

// Trees over points with their positions, sphere predicates, a callback that
// records what the traversal reports, and the host-side brute force the
// reports are checked against.
namespace VornexTest
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;

template <int D, class T>
using IndexedTree =
    Vornex::BoundingVolumeHierarchy<MemorySpace,
                                    Vornex::PairValueIndex<Vornex::Point<D, T>,
                                                           unsigned int>>;

// The point whose first coordinates are the given ones; the others are 0.
template <int D, class T>
Vornex::Point<D, T> makePoint(std::array<double, 3> const &coords)
{
  Vornex::Point<D, T> p{};
  for (int d = 0; d < D; ++d)
    p[d] = static_cast<T>(coords[d]);
  return p;
}

template <int D, class T>
IndexedTree<D, T> buildTree(std::vector<Vornex::Point<D, T>> const &points)
{
  auto const view = toDevice(points, "Test::points");
  return IndexedTree<D, T>(ExecutionSpace{},
                           Vornex::Experimental::AttachIndices{view});
}

// Leaf position of every value index, read from the tree's leaves.
template <class Tree>
std::vector<int> leafPositions(Tree const &tree)
{
  auto const leaves = toHost(tree.leafNodes());
  std::vector<int> position(leaves.size(), -1);
  for (std::size_t j = 0; j < leaves.size(); ++j)
    position[leaves[j].value.index] = static_cast<int>(j);
  return position;
}

template <int D, class T>
using SpherePredicate = Vornex::Intersects<Vornex::Sphere<D, T>>;

// Sphere predicates carrying their position in the list as an int.
template <int D, class T>
auto indexedPredicates(std::vector<Vornex::Sphere<D, T>> const &spheres)
{
  std::vector<SpherePredicate<D, T>> predicates;
  for (auto const &s : spheres)
    predicates.emplace_back(s);
  return Vornex::Experimental::AttachIndices<
      Kokkos::View<SpherePredicate<D, T> *, MemorySpace>, int>{
      toDevice(predicates, "Test::predicates")};
}

// One sphere of the given radius around each centre.
template <int D, class T>
std::vector<Vornex::Sphere<D, T>>
spheresAround(std::vector<Vornex::Point<D, T>> const &centres, T radius)
{
  std::vector<Vornex::Sphere<D, T>> spheres;
  for (auto const &c : centres)
    spheres.emplace_back(c, radius);
  return spheres;
}

// Records, per predicate (its attached index), the indices of the values it
// is called with, in call order, up to a capacity; counts every call. With
// stop_after > 0 it returns Stop at the stop_after-th call of a predicate.
struct RecordHits
{
  Kokkos::View<int *, MemorySpace> counts;
  Kokkos::View<unsigned int *, MemorySpace> hits;
  int capacity;
  int stop_after = 0;

  RecordHits(int n_predicates, int capacity_, int stop_after_ = 0)
      : counts("Test::counts", n_predicates)
      , hits(Kokkos::view_alloc(Kokkos::WithoutInitializing, "Test::hits"),
             static_cast<std::size_t>(n_predicates) * capacity_)
      , capacity(capacity_)
      , stop_after(stop_after_)
  {}

  template <class Predicate, class Value>
  KOKKOS_FUNCTION Vornex::TraversalDecision
  operator()(Predicate const &predicate, Value const &value) const
  {
    int const i = Vornex::getData(predicate);
    int const c = Kokkos::atomic_fetch_add(&counts(i), 1);
    if (c < capacity)
      hits(static_cast<std::size_t>(i) * capacity + c) = value.index;
    return (stop_after > 0 && c + 1 >= stop_after)
               ? Vornex::TraversalDecision::Stop
               : Vornex::TraversalDecision::Proceed;
  }

  // Row i: the recorded indices of predicate i in call order. A row that
  // overflowed the capacity is reported by its count in counts().
  std::vector<std::vector<unsigned int>> rows() const
  {
    auto const c = toHost(counts);
    auto const h = toHost(hits);
    std::vector<std::vector<unsigned int>> result(c.size());
    for (std::size_t i = 0; i < c.size(); ++i)
    {
      auto const begin = h.begin() + i * capacity;
      result[i].assign(begin, begin + std::min(c[i], capacity));
    }
    return result;
  }
  std::vector<int> countsOnHost() const { return toHost(counts); }
};

// For every sphere, the indices of the points it holds, ascending; decided
// by the same inclusive test the library uses.
template <int D, class T>
std::vector<std::vector<unsigned int>>
bruteForce(std::vector<Vornex::Point<D, T>> const &points,
           std::vector<Vornex::Sphere<D, T>> const &spheres)
{
  std::vector<std::vector<unsigned int>> result(spheres.size());
  for (std::size_t i = 0; i < spheres.size(); ++i)
    for (std::size_t j = 0; j < points.size(); ++j)
      if (Vornex::Details::intersects(spheres[i], points[j]))
        result[i].push_back(static_cast<unsigned int>(j));
  return result;
}

inline std::vector<std::vector<unsigned int>>
sortedRows(std::vector<std::vector<unsigned int>> rows)
{
  for (auto &row : rows)
    std::sort(row.begin(), row.end());
  return rows;
}

// The scene of a query test: n random points with the tree over them, and m
// spheres of one radius around other random points. The seeds fix both
// clouds, so that every run queries the same scene.
template <int D, class T>
struct QueryScene
{
  std::vector<Vornex::Point<D, T>> points;
  IndexedTree<D, T> tree;
  std::vector<Vornex::Sphere<D, T>> spheres;

  QueryScene(int n, unsigned points_seed, int m, unsigned spheres_seed,
             T radius)
      : points(randomPoints<D, T>(n, points_seed))
      , tree(buildTree(points))
      , spheres(spheresAround(randomPoints<D, T>(m, spheres_seed), radius))
  {}

  // The spheres as predicates that carry their position.
  auto predicates() const { return indexedPredicates(spheres); }

  // For every sphere, the indices of the points it holds, ascending.
  std::vector<std::vector<unsigned int>> expected() const
  {
    return bruteForce(points, spheres);
  }
};

// The fixture of the typed query suites: the case's types and its scene.
template <class C>
struct QueryTest : CaseTest<C>
{
  using Scene = QueryScene<C::dim, typename C::Coordinate>;
};

} // namespace VornexTest
