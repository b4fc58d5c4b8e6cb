#pragma once

#include <limits>
#include <string>

namespace VornexBenchmark
{

// Settings of one cluster_bench run. The option parser fills every field
// that has an option; the initial values are the options' defaults, so that
// a record made without the parser (the loaders' tests, for one) is complete.
struct Parameters
{
  bool binary = true;
  int core_min_size = 2;
  int dim = -1;
  // Without "eps" the clustering rejects the run: it needs eps > 0.
  double eps = std::numeric_limits<double>::quiet_NaN();
  std::string filename;
  std::string implementation = "fdbscan";
  // Not positive: no limit on the points read from a file.
  int max_num_points = -1;
  int n = 10;
  int num_seq = 3;
  int spacing = 2;
  // Single-process loader only: not positive, or not below the number of
  // points read, keeps every point.
  int num_samples = -1;
  bool variable_density = false;
  bool verbose = false;
  bool verify = false;
};

} // namespace VornexBenchmark
