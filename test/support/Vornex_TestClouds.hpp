#pragma once

#include <Vornex_Point.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

// Point clouds for the clustering tests, on the host as arrays of
// coordinates, and their device copies.
namespace VornexTest
{

template <class T, int D>
using HostPoints = std::vector<std::array<T, D>>;

template <class T, int D>
Kokkos::View<Vornex::Point<D, T> *, Kokkos::DefaultExecutionSpace::memory_space>
toDevicePoints(HostPoints<T, D> const &points,
               std::string const &label = "Test::points")
{
  Kokkos::View<Vornex::Point<D, T> *,
               Kokkos::DefaultExecutionSpace::memory_space>
      view(label, points.size());
  auto host = Kokkos::create_mirror_view(view);
  for (std::size_t i = 0; i < points.size(); ++i)
    for (int d = 0; d < D; ++d)
      host(i)[d] = points[i][d];
  Kokkos::deep_copy(view, host);
  return view;
}

// The point at x on axis 0; the other coordinates are 0.
template <class T, int D>
std::array<T, D> along0(T x)
{
  std::array<T, D> p{};
  p[0] = x;
  return p;
}

// Gaussian blobs of the given spread and uniform noise in [0, 10]^D, with
// some points repeated and, on request, some coordinates made NaN (inside
// blobs too).
template <class T, int D>
HostPoints<T, D> randomCloud(int n, unsigned seed, bool with_duplicates,
                             bool with_nans, double spread = 0.5)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> uniform(0., 10.);
  std::normal_distribution<double> normal(0., spread);
  int const num_blobs = 6;
  HostPoints<T, D> centres(num_blobs);
  for (auto &c : centres)
    for (int d = 0; d < D; ++d)
      c[d] = uniform(gen);

  HostPoints<T, D> points(n);
  for (int i = 0; i < n; ++i)
  {
    bool const noise = (i % 10) < 3;
    auto const &c = centres[i % num_blobs];
    for (int d = 0; d < D; ++d)
      points[i][d] = noise ? static_cast<T>(uniform(gen))
                           : static_cast<T>(c[d] + normal(gen));
  }
  if (with_duplicates)
    for (int i = 0; i < n; i += 7)
      points.push_back(points[(i * 13) % n]);
  if (with_nans)
    for (int i = 5; i < n; i += 97)
      points[i][i % D] = std::numeric_limits<T>::quiet_NaN();
  std::shuffle(points.begin(), points.end(), gen);
  return points;
}

// A typed fixture over a Case's coordinate type and dimension, with an eps
// that gives the blobs of randomCloud neighbourhoods of a few to a few tens
// of points.
template <class C>
struct CloudTest : ::testing::Test
{
  using T = typename C::Coordinate;
  static constexpr int D = C::dim;
  using Points = HostPoints<T, D>;
  static constexpr double eps = (D == 2) ? 0.25 : 0.4;
};

// Clouds at the edges of the neighbourhood test for eps = 0.5: chains of
// points exactly eps apart (eps and every coordinate exact in float), in
// shuffled order so that the smallest index is not the first point of the
// chain.
template <class T, int D>
struct AdversarialClouds
{
  // 200 points along axis 0.
  HostPoints<T, D> chain;
  // Two chains whose ends are eps apart: one cluster when the joint is core.
  HostPoints<T, D> two_chains;
  // Every point within eps of every other.
  HostPoints<T, D> dense_blob;
  // A grid of spacing 2 eps: nobody has a neighbour.
  HostPoints<T, D> all_noise;
  // 300 copies of one point.
  HostPoints<T, D> all_one_point;

  struct Named
  {
    char const *name;
    HostPoints<T, D> const &points;
  };
  std::array<Named, 5> named() const
  {
    return {{{"chain", chain},
             {"two chains", two_chains},
             {"dense blob", dense_blob},
             {"all noise", all_noise},
             {"all one point", all_one_point}}};
  }
};

// Draws the shuffles and the blob from gen, which goes on from there.
template <class T, int D>
AdversarialClouds<T, D> adversarialClouds(std::mt19937 &gen)
{
  double const eps = 0.5;
  AdversarialClouds<T, D> clouds;

  for (int i = 0; i < 200; ++i)
    clouds.chain.push_back(along0<T, D>(static_cast<T>(0.5 * i)));
  std::shuffle(clouds.chain.begin(), clouds.chain.end(), gen);

  for (int i = 0; i < 50; ++i)
    clouds.two_chains.push_back(along0<T, D>(static_cast<T>(0.5 * i)));
  for (int i = 0; i < 50; ++i)
  {
    auto p = along0<T, D>(static_cast<T>(24.5));
    p[1] = static_cast<T>(0.5 * (i + 1));
    clouds.two_chains.push_back(p);
  }
  std::shuffle(clouds.two_chains.begin(), clouds.two_chains.end(), gen);

  clouds.dense_blob.resize(800);
  std::uniform_real_distribution<double> tiny(0., eps / (2 * D));
  for (auto &p : clouds.dense_blob)
    for (int d = 0; d < D; ++d)
      p[d] = static_cast<T>(5 + tiny(gen));

  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 20; ++j)
    {
      std::array<T, D> p{};
      p[0] = static_cast<T>(2 * eps * i);
      p[1] = static_cast<T>(2 * eps * j);
      clouds.all_noise.push_back(p);
    }

  std::array<T, D> one{};
  one.fill(static_cast<T>(3.25));
  clouds.all_one_point.assign(300, one);
  return clouds;
}

} // namespace VornexTest
