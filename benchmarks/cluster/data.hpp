#pragma once

#include <Vornex_BenchmarkParameters.hpp>
#include <Vornex_Point.hpp>

#include <Kokkos_Core.hpp>

#include <mpi.h>

#include <random>
#include <string>
#include <vector>

// Point files and the random-walk generator of cluster_bench. The templates
// are defined in data_timpl.hpp and instantiated in data.cpp for
// Vornex::Point of dimension 2 to 6 with float and double coordinates, and
// for the default execution space's memory.
//
// Point file, binary form: a signed 32-bit count N, a signed 32-bit
// dimension D, then N * D single-precision coordinates, point after point, in
// host byte order; bytes after them are ignored. Text form (one process
// only): the same fields as numbers separated by white space.
//
// Every reader checks, before it allocates anything for the points, that the
// file holds a complete header, that N is not negative, that D is the
// dimension asked for and, in binary form, that the file is at least
// 8 + 4 * D * N bytes long; each failure throws Vornex::SearchException.
// All ranks reading one file therefore fail alike.
namespace VornexBenchmark
{

// The dimension field of a point file's header. Throws std::runtime_error
// when the file cannot be opened or its header cannot be read in full.
int getDataDimension(std::string const &filename, bool binary);

// The slice of rank `rank` out of `size`: of the first n points (n is
// max_num_points when 0 < max_num_points < N, else N), every rank but the
// last reads n / size points and the last one the rest. Throws
// std::runtime_error when several ranks would read a text file.
template <typename Point>
std::vector<Point> loadData(std::string const &filename, bool binary,
                            int max_num_points, int rank, int size);

// This rank's points of parameters.filename, or, without a file name, the
// random-walk cloud of parameters.n points (the same on every rank), in a
// device view labelled "Benchmark::primitives". Rank 0 prints the input line.
template <int DIM, typename Coordinate, typename MemorySpace>
Kokkos::View<Vornex::Point<DIM, Coordinate> *, MemorySpace>
loadData(MPI_Comm comm, Parameters const &parameters);

// As above for one process, which may read text files; with a file, keeps
// parameters.num_samples points chosen by sampleData when that is positive
// and below the number of points read.
template <int DIM, typename Coordinate, typename MemorySpace>
Kokkos::View<Vornex::Point<DIM, Coordinate> *, MemorySpace>
loadData(Parameters const &parameters);

template <typename MemorySpace, typename Point>
Kokkos::View<Point *, MemorySpace> vec2view(std::vector<Point> const &points,
                                           std::string const &label);

// M of the points, kept in their input order, chosen by selection sampling
// from a fixed seed: the same arguments give the same sample. M = 1 takes the
// first point. Throws Vornex::SearchException unless 1 <= M <= points.size().
template <typename Point>
std::vector<Point> sampleData(std::vector<Point> const &points, int M);

// A clustered cloud with noise in [0, 1000000)^D: a centre walks the domain,
// drops points uniformly into a ball of radius r around itself, moves D * r / 2
// in a random direction after every `points_per_step` points and restarts at
// a random place (a new cluster) with a probability that gives about
// `num_clusters` walks; r is 100, or with variable density cycles through
// 100, 200, ..., 1000 from walk to walk. The last n * noise_fraction points
// (truncated) are uniform noise. Seeded anew on every call, so the result
// depends on the arguments only. Prints "Generated <n> <D>D points".
// Throws Vornex::SearchException when n is negative.
template <typename Point>
std::vector<Point> GanTao(int n, bool variable_density, int num_clusters,
                          int points_per_step, double noise_fraction);

// Each coordinate uniform in [0, L).
template <typename Point>
Point randomDomainPoint(std::minstd_rand0 &engine, double L);

// Uniform in the ball of radius r around centre, by rejection from the cube.
template <typename Point>
Point randomBallPoint(std::minstd_rand0 &engine, Point const &centre,
                      double r);

} // namespace VornexBenchmark
