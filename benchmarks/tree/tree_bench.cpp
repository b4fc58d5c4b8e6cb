#include <Vornex_BVH.hpp>
#include <Vornex_Box.hpp>
#include <Vornex_CommandLine.hpp>
#include <Vornex_DistributedTree.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_KokkosExtVersion.hpp>
#include <Vornex_MPIKokkosScopeGuard.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_ProgramFailure.hpp>
#include <Vornex_PredicateAdaptors.hpp>
#include <Vornex_TimeMonitor.hpp>
#include <Vornex_TreeBenchProblem.hpp>

#include <Kokkos_Core.hpp>

#include <boost/program_options.hpp>

#include <mpi.h>

#include <iostream>
#include <stdexcept>
#include <string>

// Settings of one tree_bench run; the initial values are the options'
// defaults.
struct Parameters
{
  int n_primitives = 20000;
  int n_predicates = 5000;
  int n_neighbors = 10;
  float shift = 1.f;
  int partition_dim = 3;
  bool perform_knn_search = false;
  bool perform_radius_search = false;
  bool shift_queries = false;
};

// One timed run in coordinate type T, collective over comm: generation,
// construction of the distributed tree, the searches that the settings ask
// for and the summary of their times. The results are not read: the run
// exists to be timed.
// Throws std::runtime_error, on every rank alike, when a count is negative
// (it would become a view extent), before anything is allocated;
// buildProblem's exceptions pass through.
template <typename T>
void main_(MPI_Comm comm, Parameters const &params)
{
  using MemorySpace = Kokkos::DefaultExecutionSpace::memory_space;
  using Point = Vornex::Point<3, T>;

  int comm_rank;
  MPI_Comm_rank(comm, &comm_rank);

  if (params.n_primitives < 0)
    throw std::runtime_error("primitives should be 0 or more");
  if (params.n_predicates < 0)
    throw std::runtime_error("predicates should be 0 or more");

  Kokkos::View<Point *, MemorySpace> primitives(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, "Benchmark::values"),
      params.n_primitives);
  Kokkos::View<Point *, MemorySpace> queries(
      Kokkos::view_alloc(Kokkos::WithoutInitializing, "Benchmark::queries"),
      params.n_predicates);
  buildProblem(comm, primitives, queries, params.partition_dim,
               params.shift_queries, params.shift);

  VornexBenchmark::TimeMonitor time_monitor;

  auto construction = time_monitor.getNewTimer("construction");
  MPI_Barrier(comm);
  construction->start();
  Vornex::DistributedTree<MemorySpace, Point,
                          Vornex::Experimental::DefaultIndexableGetter,
                          Vornex::Box<3, T>>
      tree(comm, Kokkos::DefaultExecutionSpace{}, primitives);
  construction->stop();
  if (comm_rank == 0)
    std::cout << "construction done\n";

  if (params.perform_knn_search)
  {
    Kokkos::View<int *, MemorySpace> offsets("Benchmark::offsets", 0);
    Kokkos::View<Point *, MemorySpace> values("Benchmark::values", 0);

    auto knn = time_monitor.getNewTimer("knn");
    MPI_Barrier(comm);
    knn->start();
    tree.query(Kokkos::DefaultExecutionSpace{},
               Vornex::Experimental::PrimitivesNearestK(queries,
                                                        params.n_neighbors),
               values, offsets);
    knn->stop();
    if (comm_rank == 0)
      std::cout << "knn done\n";
  }

  if (params.perform_radius_search)
  {
    Kokkos::View<int *, MemorySpace> offsets("Testing::offsets", 0);
    Kokkos::View<Point *, MemorySpace> values("Testing::values", 0);
    T const radius = VornexBenchmark::queryRadius<T>(params.partition_dim,
                                                     params.n_neighbors);

    auto radius_timer = time_monitor.getNewTimer("radius");
    MPI_Barrier(comm);
    radius_timer->start();
    tree.query(Kokkos::DefaultExecutionSpace{},
               Vornex::Experimental::PrimitivesWithRadius(queries, radius),
               values, offsets);
    radius_timer->stop();
    if (comm_rank == 0)
      std::cout << "radius done\n";
  }

  time_monitor.summarize(comm, std::cout);
}

namespace
{

// The run of one rank, from the banner to the timing summary, on the
// argument list as the start-up guard left it; returns the exit status.
int treeBench(int argc, char *argv[])
{
  int comm_rank;
  MPI_Comm_rank(MPI_COMM_WORLD, &comm_rank);

  if (comm_rank == 0)
  {
    std::cout << "Vornex version: " << VORNEX_VERSION_STRING << std::endl;
    std::cout << "Vornex hash   : " << VORNEX_GIT_COMMIT_HASH << std::endl;
    std::cout << "Kokkos version: " << Vornex::Details::KokkosExt::version()
              << std::endl;
  }

  namespace bpo = boost::program_options;

  Parameters params;
  std::string precision;

  bpo::options_description desc("Allowed options");
  // clang-format off
  desc.add_options()
      ( "help,h", "produce help message" )
      ( "predicates,m", bpo::value<int>(&params.n_predicates)->default_value(5000), "Number of predicates per MPI rank." )
      ( "primitives,n", bpo::value<int>(&params.n_primitives)->default_value(20000), "Number of primitives per MPI rank." )
      ( "neighbors", bpo::value<int>(&params.n_neighbors)->default_value(10), "Desired number of results per query." )
      ( "shift", bpo::value<float>(&params.shift)->default_value(1.f), "Shift of the point clouds. '0' means the clouds are built at the same place, while '1' places the clouds next to eachother. Negative values and values larger than one mean that the clouds are separated." )
      ( "partition_dim", bpo::value<int>(&params.partition_dim)->default_value(3), "Number of dimension used by the partitioning of the global point cloud. 1 -> local clouds are aligned on a line, 2 -> local clouds form a board, 3 -> local clouds form a box." )
      ( "precision,p", bpo::value<std::string>(&precision)->default_value("float"), "Precision (float | double)" )
      ( "do-not-perform-knn-search", "skip kNN search" )
      ( "do-not-perform-radius-search", "skip radius search" )
      ( "shift-queries", "By default, points are reused for the queries. Enabling this option shrinks the local box queries are created in to a third of its size and moves it to the center of the global box. The result is a huge imbalance for the number of queries that need to be processed by each processor." )
      ;
  // clang-format on

  auto const vm = VornexBenchmark::parseCommandLine(argc, argv, desc);

  if (vm.count("help") > 0)
  {
    if (comm_rank == 0)
      std::cout << desc << "\n";
    return 0;
  }

  // Each switch turns its search on: by default neither search runs.
  params.perform_knn_search = vm.count("do-not-perform-knn-search") > 0;
  params.perform_radius_search =
      vm.count("do-not-perform-radius-search") > 0;
  params.shift_queries = vm.count("shift-queries") > 0;

  if (comm_rank == 0)
  {
    std::cout << std::boolalpha;
    std::cout << "\nRunning with arguments:"
              << "\nperform knn search      : " << params.perform_knn_search
              << "\nperform radius search   : "
              << params.perform_radius_search
              << "\n#points/MPI process     : " << params.n_primitives
              << "\n#queries/MPI process    : " << params.n_predicates
              << "\nsize of shift           : "
              << static_cast<double>(params.shift)
              << "\ndimension               : " << params.partition_dim
              << "\nshift-queries           : " << params.shift_queries
              << "\n";
  }

  if (precision == "float")
    main_<float>(MPI_COMM_WORLD, params);
  else
    main_<double>(MPI_COMM_WORLD, params);
  return 0;
}

} // namespace

int main(int argc, char *argv[])
{
  VornexBenchmark::MPIKokkosScopeGuard guard(argc, argv);

  // An exception ends the run with its text and the status 1. Every view
  // and the tree are released before the guard finalises Kokkos and MPI.
  return VornexBenchmark::runReportingFailure(
      "tree_bench", 1, [&] { return treeBench(argc, argv); });
}
