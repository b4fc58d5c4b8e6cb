#pragma once

#include <Vornex_BVH.hpp>
#include <Vornex_Core.hpp>

#include "BenchClouds.hpp"

#include <Kokkos_Core.hpp>

#include <map>
#include <memory>
#include <vector>

#if __has_include(<boost/geometry/index/rtree.hpp>)
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#define VORNEX_BENCHMARK_RTREE 1
#endif

// The search structures of the query benchmarks over the uniform clouds,
// built once per size, outside the timings, and shared by every benchmark
// that reads the same cloud.

namespace VornexBenchmark
{

using IndexedTree = Vornex::BoundingVolumeHierarchy<
    Kokkos::DefaultExecutionSpace::memory_space,
    Vornex::PairValueIndex<UniformPoint, unsigned int>>;

// The hierarchy over the cloud of n points with their positions, released
// when Kokkos finalises.
inline IndexedTree const &indexedTree(int n)
{
  static std::map<int, IndexedTree> trees = [] {
    Kokkos::push_finalize_hook([] { trees.clear(); });
    return std::map<int, IndexedTree>{};
  }();
  auto found = trees.find(n);
  if (found == trees.end())
    found = trees
                .emplace(n, IndexedTree(Kokkos::DefaultExecutionSpace{},
                                        Vornex::Experimental::AttachIndices{
                                            uniformCloud(n)}))
                .first;
  return found->second;
}

// A cloud's points in host memory, for the peers.
inline std::vector<UniformPoint> onHost(UniformCloud const &cloud)
{
  auto const host =
      Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, cloud);
  return std::vector<UniformPoint>(host.data(), host.data() + host.size());
}

#ifdef VORNEX_BENCHMARK_RTREE
namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using RTreePoint = bg::model::point<float, 3, bg::cs::cartesian>;
using RTreeValue = std::pair<RTreePoint, unsigned int>;
using RTree = bgi::rtree<RTreeValue, bgi::rstar<16>>;

inline RTreePoint toRTree(UniformPoint const &p)
{
  return RTreePoint(p[0], p[1], p[2]);
}

// The packed R-tree over the cloud of n points with their positions.
inline RTree const &packedRTree(int n)
{
  static std::map<int, std::unique_ptr<RTree>> trees;
  auto &tree = trees[n];
  if (!tree)
  {
    auto const points = onHost(uniformCloud(n));
    std::vector<RTreeValue> values(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
      values[i] = {toRTree(points[i]), static_cast<unsigned int>(i)};
    // The range constructor packs the tree.
    tree = std::make_unique<RTree>(values.begin(), values.end());
  }
  return *tree;
}
#endif

} // namespace VornexBenchmark
