#pragma once

#include <cstring>
#include <vector>

// The bytes of binary point files, and the slices the readers cut from them.
namespace VornexTest
{

// The header of a binary point file: the point count, then the dimension,
// as 4-byte integers.
inline std::vector<char> pointFileHeader(int num_points, int dim)
{
  std::vector<char> bytes(8);
  std::memcpy(bytes.data(), &num_points, 4);
  std::memcpy(bytes.data() + 4, &dim, 4);
  return bytes;
}

// A binary point file: the header, then `stored` points of `dim` float
// coordinates, coordinate(k, d) on axis d of point k.
template <class Coordinate>
std::vector<char> binaryPointFile(int num_points, int dim, int stored,
                                  Coordinate coordinate)
{
  std::vector<float> coordinates;
  for (int k = 0; k < stored; ++k)
    for (int d = 0; d < dim; ++d)
      coordinates.push_back(coordinate(k, d));
  auto bytes = pointFileHeader(num_points, dim);
  bytes.resize(8 + 4 * coordinates.size());
  if (!coordinates.empty())
    std::memcpy(bytes.data() + 8, coordinates.data(),
                4 * coordinates.size());
  return bytes;
}

// How many of a file's num_points the readers read: all of them, unless
// max_num_points is positive and smaller.
inline int pointsToRead(int num_points, int max_num_points)
{
  return (0 < max_num_points && max_num_points < num_points) ? max_num_points
                                                             : num_points;
}

// A rank's slice of n points: an equal share each, the remainder to the last
// rank.
struct Slice
{
  int first;
  int count;
};

inline Slice sliceOf(int n, int rank, int size)
{
  int const share = n / size;
  return {share * rank, (rank < size - 1) ? share : n - share * (size - 1)};
}

} // namespace VornexTest
