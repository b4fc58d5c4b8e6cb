// Writes binary point files for the cluster_bench tests:
//
//   point_file_writer <path> <count> <dim> <coordinate>...
//   point_file_writer <path> <count> <dim> random <num_points> <seed> <side>
//   point_file_writer <path> <count> <dim> repeat <num_points> <coordinate>...
//
// The header holds <count> and <dim> as given; the coordinates follow as
// single-precision numbers, either the ones listed ("nan" and "inf" are
// understood), or <num_points> * <dim> uniform numbers in [0, <side>) from a
// fixed seed, or the listed coordinates <num_points> times over. The header need not agree with the data, so that broken files
// can be made as well.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

int main(int argc, char *argv[])
{
  if (argc < 4)
  {
    std::fprintf(stderr,
                 "usage: %s <path> <count> <dim> <coordinates...> | "
                 "random <num_points> <seed> <side> | "
                 "repeat <num_points> <coordinates...>\n",
                 argv[0]);
    return 1;
  }
  std::int32_t const header[2] = {std::int32_t(std::atoi(argv[2])),
                                  std::int32_t(std::atoi(argv[3]))};
  std::vector<float> coordinates;
  if (argc == 8 && std::strcmp(argv[4], "random") == 0)
  {
    long const num_points = std::atol(argv[5]);
    std::mt19937 engine(std::atoi(argv[6]));
    std::uniform_real_distribution<float> uniform(0.f, std::strtof(argv[7], nullptr));
    for (long i = 0; i < num_points * header[1]; ++i)
      coordinates.push_back(uniform(engine));
  }
  else
  {
    bool const repeat = argc > 5 && std::strcmp(argv[4], "repeat") == 0;
    long const times = repeat ? std::atol(argv[5]) : 1;
    for (long k = 0; k < times; ++k)
      for (int i = repeat ? 6 : 4; i < argc; ++i)
        coordinates.push_back(std::strtof(argv[i], nullptr));
  }

  std::FILE *file = std::fopen(argv[1], "wb");
  if (file == nullptr)
  {
    std::perror(argv[1]);
    return 1;
  }
  bool const written =
      std::fwrite(header, sizeof(header), 1, file) == 1 &&
      std::fwrite(coordinates.data(), sizeof(float), coordinates.size(),
                  file) == coordinates.size();
  return (std::fclose(file) == 0 && written) ? 0 : 1;
}
