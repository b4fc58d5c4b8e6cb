#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <map>
#include <numeric>
#include <sstream>
#include <vector>

namespace VornexTest
{

// Brute-force DBSCAN on the host, O(n^2), for checking the library's labels
// on clouds of a few thousand points.
//
// Distances are computed as the library computes them: squared differences
// summed in the coordinate type in coordinate order, one square root, then an
// inclusive comparison with eps in the same type. A point with a NaN
// coordinate is therefore nobody's neighbour. A point is core when at least
// core_min_size points, itself included, lie within eps of it.
struct DBSCANReference
{
  std::vector<char> is_core;
  // For a core point, the smallest index of a core point of its cluster
  // (clusters are the connected components of core points within eps of
  // each other); -1 for the other points.
  std::vector<int> core_cluster;
  // For each point, the core points within eps of it other than itself.
  std::vector<std::vector<int>> core_neighbors;
};

template <class T, std::size_t D>
T referenceDistance(std::array<T, D> const &a, std::array<T, D> const &b)
{
  T sum = 0;
  for (std::size_t d = 0; d < D; ++d)
  {
    T const diff = a[d] - b[d];
    sum += diff * diff;
  }
  return std::sqrt(sum);
}

template <class T, std::size_t D>
DBSCANReference computeReferenceDBSCAN(
    std::vector<std::array<T, D>> const &points, T eps, int core_min_size)
{
  int const n = static_cast<int>(points.size());
  std::vector<std::vector<int>> neighbors(n);
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (referenceDistance(points[i], points[j]) <= eps)
      {
        neighbors[i].push_back(j);
        neighbors[j].push_back(i);
      }

  DBSCANReference ref;
  ref.is_core.resize(n);
  for (int i = 0; i < n; ++i)
    ref.is_core[i] = (1 + static_cast<int>(neighbors[i].size())) >= core_min_size;

  std::vector<int> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&parent](int i) {
    while (parent[i] != i)
      i = parent[i] = parent[parent[i]];
    return i;
  };
  for (int i = 0; i < n; ++i)
    if (ref.is_core[i])
      for (int j : neighbors[i])
        if (ref.is_core[j])
        {
          int const a = find(i);
          int const b = find(j);
          if (a < b)
            parent[b] = a;
          else if (b < a)
            parent[a] = b;
        }

  // Hooking the larger root under the smaller keeps each root the smallest
  // index of its component.
  ref.core_cluster.assign(n, -1);
  ref.core_neighbors.resize(n);
  for (int i = 0; i < n; ++i)
  {
    if (ref.is_core[i])
      ref.core_cluster[i] = find(i);
    for (int j : neighbors[i])
      if (ref.is_core[j])
        ref.core_neighbors[i].push_back(j);
  }
  return ref;
}

// Compares labels (any signed integer type) with the reference:
// - core and noise points are the same sets;
// - core points are partitioned into the same clusters; with
//   require_smallest_core_label, each cluster's label is in addition the
//   smallest index of its core points;
// - a border point (non-core, with a core neighbour) carries the label of a
//   cluster that has a core point within eps of it (DBSCAN), or is noise
//   (DBSCAN*).
template <class Label>
::testing::AssertionResult
matchesReference(DBSCANReference const &ref, std::vector<Label> const &labels,
                 bool dbscan_star, bool require_smallest_core_label = true)
{
  std::size_t const n = ref.is_core.size();
  if (labels.size() != n)
    return ::testing::AssertionFailure()
           << "expected " << n << " labels, got " << labels.size();

  std::ostringstream errors;
  int num_errors = 0;
  auto fail = [&](std::size_t i, char const *what) {
    if (num_errors++ < 10)
      errors << "\n  point " << i << " (label " << labels[i] << "): " << what;
  };

  std::map<int, Label> label_of_cluster;
  std::map<Label, int> cluster_of_label;
  for (std::size_t i = 0; i < n; ++i)
  {
    if (!ref.is_core[i])
      continue;
    int const cluster = ref.core_cluster[i];
    if (labels[i] < 0)
    {
      fail(i, "core point labelled as noise");
      continue;
    }
    if (require_smallest_core_label && labels[i] != static_cast<Label>(cluster))
      fail(i, "label is not the smallest core index of its cluster");
    auto const [it, inserted] = label_of_cluster.emplace(cluster, labels[i]);
    if (!inserted && it->second != labels[i])
      fail(i, "core points of one cluster carry different labels");
    auto const [jt, jinserted] = cluster_of_label.emplace(labels[i], cluster);
    if (!jinserted && jt->second != cluster)
      fail(i, "core points of different clusters share a label");
  }

  for (std::size_t i = 0; i < n; ++i)
  {
    if (ref.is_core[i])
      continue;
    auto const &core_neighbors = ref.core_neighbors[i];
    if (core_neighbors.empty() || dbscan_star)
    {
      if (labels[i] != -1)
        fail(i, core_neighbors.empty() ? "noise point is not labelled -1"
                                       : "DBSCAN* border point is not noise");
      continue;
    }
    bool found = false;
    for (int j : core_neighbors)
      found = found || (labels[i] == labels[j] && labels[j] >= 0);
    if (!found)
      fail(i, "border point does not carry the label of a core neighbour");
  }

  if (num_errors > 0)
    return ::testing::AssertionFailure()
           << num_errors << " mismatches with the reference clustering:"
           << errors.str();
  return ::testing::AssertionSuccess();
}

} // namespace VornexTest
