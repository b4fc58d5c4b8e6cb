#pragma once

#include <Vornex_LabelRecorder.hpp>
#include <Vornex_TestClouds.hpp>

#include <array>
#include <limits>
#include <string>
#include <vector>

// The runs that the single-process clustering tests share: which clouds they
// cluster with which parameters, how a failing run names itself, and which
// of the recorded regions are the clustering's own.
namespace VornexTest
{

// One random cloud of randomCloud's kind.
struct RandomCloudCase
{
  char const *name;
  bool duplicates;
  bool nans;
  double spread;

  template <class T, int D>
  HostPoints<T, D> points(int n, unsigned seed) const
  {
    return randomCloud<T, D>(n, seed, duplicates, nans, spread);
  }
};

// Blobs and noise, then with repeated points, then with NaN coordinates.
inline constexpr std::array<RandomCloudCase, 3> random_cloud_cases = {{
    {"plain", false, false, 0.5},
    {"with duplicates", true, false, 0.5},
    {"with NaN points", false, true, 0.5},
}};

// Blobs tight enough to fill many cells of a grid beyond core_min_size.
inline constexpr RandomCloudCase tight_blobs_case = {"tight blobs", true, true,
                                                     0.1};

// The core_min_size values each random cloud is clustered with.
inline constexpr std::array<int, 4> random_cloud_core_min_sizes = {2, 3, 5, 12};

// The core_min_size values each adversarial cloud is clustered with: 300
// and 301 on either side of its 300 copies of one point.
inline constexpr std::array<int, 5> adversarial_core_min_sizes = {2, 3, 4, 300,
                                                                  301};

// How a run that fails names itself.
inline std::string runName(char const *cloud, int core_min_size,
                           int dbscan_star)
{
  return std::string(cloud) + ", core_min_size " +
         std::to_string(core_min_size) + ", dbscan_star " +
         std::to_string(dbscan_star);
}

// Two copies of a NaN point and a NaN point on top of a cluster of three: at
// eps 1 the labels are {0, -1, -1, 0, -1, 0} for core_min_size 2 and 3.
template <class T, int D>
HostPoints<T, D> nanPointsCloud()
{
  T const nan = std::numeric_limits<T>::quiet_NaN();
  HostPoints<T, D> points(6, std::array<T, D>{});
  points[1][0] = nan;
  points[2][0] = nan;
  points[4][D - 1] = nan;
  return points;
}

// The pushes of the regions whose names start with prefix and the pops
// ("pop") that close them, in order; other regions, nested or not, are left
// out, and so are pops of regions opened before the recorder.
inline std::vector<std::string>
regionsStartingWith(LabelRecorder const &recorder, std::string const &prefix)
{
  std::vector<std::string> regions;
  std::vector<bool> own;
  for (auto const &name : recorder.regions())
  {
    if (name == "pop")
    {
      if (!own.empty() && own.back())
        regions.push_back("pop");
      if (!own.empty())
        own.pop_back();
      continue;
    }
    own.push_back(name.rfind(prefix, 0) == 0);
    if (own.back())
      regions.push_back(name);
  }
  return regions;
}

} // namespace VornexTest
