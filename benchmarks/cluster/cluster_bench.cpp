/*
 * Runs one distributed DBSCAN clustering from the command line, as a collective MPI program.
 * clusterBench parses and checks the options, settles the dimension and the precision, and turns
 * those run-time values into template arguments by picking a branch. The points, loaded from a
 * file or generated as a lattice, then pass through clusterPoints to run_dist_dbscan, which
 * clusters them and optionally prints step timings and verifies the labels. Its bool travels back
 * up and becomes the exit status. The ranks must take the same branches throughout, because
 * loading, clustering, the timing table and verification are given the communicator.
 */
#include <Vornex_BenchmarkParameters.hpp>
#include <Vornex_CommandLine.hpp>
#include <Vornex_DBSCAN.hpp>
#include <Vornex_DBSCANVerification.hpp>
#include <Vornex_DistributedDBSCAN.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_KokkosExtVersion.hpp>
#include <Vornex_LatticeGenerator.hpp>
#include <Vornex_MPIKokkosScopeGuard.hpp>
#include <Vornex_ProgramFailure.hpp>
#include <Vornex_TimeMonitor.hpp>
#include <data.hpp>
#include <print_timers.hpp>

#include <Kokkos_Core.hpp>
#include <Kokkos_Profiling_ScopedRegion.hpp>

#include <boost/program_options.hpp>

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// "(a<separator>b<separator>c)": every element written with operator<<.
template <typename T>
std::string vec2string(std::vector<T> const &s, std::string const &delim)
{
  // The delimiter is written after every element, the last one too, and the surplus is cut off
  // below.
  std::stringstream ss;
  for (auto const &x : s)
    ss << x << delim;
  auto text = ss.str();
  // Drops the trailing delimiter: {"float", "double"} with ", " gives "float, double, " and loses
  // its last 2 characters. For an empty list the text is shorter than the delimiter, so the
  // minimum keeps the unsigned subtraction from wrapping around and the result is "()".
  text.resize(text.size() - std::min(text.size(), delim.size()));
  return "(" + text + ")";
}

// One clustering run of this rank's points, collective over comm. With
// verbose output, prints the clustering's step timings (from the region
// timers); with verification, checks the labels. Returns false only when the
// verification was asked for and failed.
template <typename ExecutionSpace, typename Points>
bool run_dist_dbscan(MPI_Comm comm, ExecutionSpace const &space,
                     Points const &points,
                     VornexBenchmark::Parameters const &params)
{
  using MemorySpace = typename Points::memory_space;
  using Coordinate =
      Vornex::GeometryTraits::coordinate_type_t<typename Points::value_type>;

  int comm_rank;
  MPI_Comm_rank(comm, &comm_rank);

  // The step table is collective; every rank decides alike, since the tools
  // come from the same command line and environment everywhere.
  bool const timers_installed =
      params.verbose && VornexBenchmark::try_set_timer_hooks();
  // Without its own hooks the run goes on, but the timing block further down is skipped, as there
  // would be no region times to read.
  if (params.verbose && !timers_installed && comm_rank == 0)
    std::fprintf(stderr,
                 "\n\n\t*** Warning: Kokkos profiling tools are already "
                 "active, ignoring the the --verbose argument. ***\n\n");

  // Any name other than "fdbscan-densebox" would select plain FDBSCAN here; clusterBench has
  // already refused unknown names, so only "fdbscan" takes that path.
  Vornex::DBSCAN::Parameters dbscan_parameters;
  dbscan_parameters.verbose = params.verbose;
  dbscan_parameters.implementation =
      (params.implementation == "fdbscan-densebox")
          ? Vornex::DBSCAN::Implementation::FDBSCAN_DenseBox
          : Vornex::DBSCAN::Implementation::FDBSCAN;
  dbscan_parameters.dbscan_star = 0;

  // Allocated inside the region that times the whole clustering.
  Kokkos::View<long long *, MemorySpace> labels;
  {
    // The region's name must equal prefix + "total" below, since the total time is looked up by
    // that text. The braces end the region before any time is read.
    Kokkos::Profiling::ScopedRegion total("Vornex::DistributedDBSCAN::total");
    // Starts with no elements; the view is handed to dbscan to receive the labels and is read
    // again by the verification.
    labels = decltype(labels)("Example::labels", 0);
    Vornex::Experimental::dbscan(comm, space, points,
                                 static_cast<Coordinate>(params.eps),
                                 params.core_min_size, labels,
                                 dbscan_parameters);
  }

  // Entered by all ranks or by none, because summarize takes the communicator. The tests on rank 0
  // therefore guard only the printing, not the whole block.
  if (timers_installed)
  {
    std::string const prefix = "Vornex::DistributedDBSCAN::";
    // Each pair holds the end of a region's name and the text of its row in the table. The first
    // part is a lookup key and has to match the region exactly; the second is free to change.
    std::pair<char const *, char const *> const steps[] = {
        {"step_1", "step 1: receive global neighbors"},
        {"step_2", "step 2: local DBSCAN"},
        {"step_3", "step 3: convert local to global labels"},
        {"step_4", "step 4: communicate labels back to owning ranks"},
        {"step_5", "step 5: process multi-labeled indices"},
        {"step_6", "step 6: communicate merge pairs"},
        {"step_7", "step 7: flatten labels"}};

    VornexBenchmark::TimeMonitor time_monitor;
    // The lookup joins the two parts, so "step_2" reads the region
    // "Vornex::DistributedDBSCAN::step_2".
    for (auto const &[suffix, row] : steps)
    {
      // The row holds this rank's own time of the step, measured by the
      // region timers; the monitor's timer is never started.
      time_monitor.getNewTimer(row)->record(
          VornexBenchmark::get_time(prefix + suffix));
    }
    time_monitor.summarize(comm, std::cout);
    // Unlike the table above, this is rank 0's own time for the region, not combined with that of
    // other ranks.
    if (comm_rank == 0)
      std::printf("total time: %10.3f\n",
                  VornexBenchmark::get_time(prefix + "total"));
  }

  // Stays true when no verification was requested, so an unverified run counts as a success.
  bool success = true;
  if (params.verify)
  {
    // Called on every rank, outside the test on rank 0, as it works over the communicator; only
    // the verdict is printed by rank 0 alone.
    success = Vornex::Details::verifyDBSCAN(comm, space, points, params.eps,
                                            params.core_min_size, labels,
                                            params.verbose);
    if (comm_rank == 0)
      std::printf("Verification %s\n", success ? "passed" : "failed");
  }
  return success;
}

namespace
{

// Clusters one rank's points on a default execution-space instance, which is
// released before the points.
template <typename Points>
bool clusterPoints(Points const &points,
                   VornexBenchmark::Parameters const &params)
{
  Kokkos::DefaultExecutionSpace space;
  return run_dist_dbscan(MPI_COMM_WORLD, space, points, params);
}

// Clusters the lattice points generated in dimension dim (2 or 3).
template <typename Coordinate>
bool clusterGeneratedPoints(int dim, VornexBenchmark::Parameters const &params)
{
  using MemorySpace = Kokkos::DefaultExecutionSpace::memory_space;
  // The dimension is a template argument, so each value needs its own call. Everything except 2
  // falls through to the 3-dimensional lattice, which relies on the caller having rejected other
  // values.
  if (dim == 2)
    return clusterPoints(
        generateDistributedData<2, Coordinate, MemorySpace>(MPI_COMM_WORLD,
                                                            params),
        params);
  return clusterPoints(
      generateDistributedData<3, Coordinate, MemorySpace>(MPI_COMM_WORLD,
                                                          params),
      params);
}

// The run of one rank, from the banner to the clustering's outcome, on the
// argument list as the start-up guard left it; returns the exit status.
int clusterBench(int argc, char *argv[])
{
  int comm_rank;
  MPI_Comm_rank(MPI_COMM_WORLD, &comm_rank);
  int comm_size;
  MPI_Comm_size(MPI_COMM_WORLD, &comm_size);

  if (comm_rank == 0)
  {
    std::cout << "Vornex version    : " << VORNEX_VERSION_STRING << std::endl;
    std::cout << "Vornex hash       : " << VORNEX_GIT_COMMIT_HASH
              << std::endl;
    std::cout << "Kokkos version    : "
              << Vornex::Details::KokkosExt::version() << std::endl;
    std::cout << "#MPI ranks        : " << comm_size << std::endl;
  }

  namespace bpo = boost::program_options;

  VornexBenchmark::Parameters params;
  // These lists feed both the help text and the checks after parsing, so a new name shows up in
  // both. An implementation also needs its case in run_dist_dbscan, and a precision its branch at
  // the end of this function.
  std::vector<std::string> const implementations = {"fdbscan",
                                                    "fdbscan-densebox"};
  std::vector<std::string> const precisions = {"float", "double"};
  // Kept apart from params because it only selects the coordinate type of the templates.
  std::string precision;

  bpo::options_description desc("Allowed options");
  // clang-format off
  desc.add_options()
      ( "help,h", "help message" )
      ( "core-min-size,m", bpo::value<int>(&params.core_min_size)->default_value(2), "DBSCAN min_pts")
      ( "dimension,d", bpo::value<int>(&params.dim)->default_value(-1), "dimension of points to generate" )
      ( "eps,e", bpo::value<double>(&params.eps), "DBSCAN eps" )
      ( "filename,f", bpo::value<std::string>(&params.filename), "filename containing data" )
      ( "impl,i", bpo::value<std::string>(&params.implementation)->default_value("fdbscan"), ("implementation " + vec2string(implementations, " | ")).c_str() )
      ( "max-num-points,N", bpo::value<int>(&params.max_num_points)->default_value(-1), "max number of points to read in")
      ( "n,n", bpo::value<int>(&params.n)->default_value(10), "number of points to generate per rank" )
      ( "num-seq", bpo::value<int>(&params.num_seq)->default_value(3), "number of points in sequence")
      ( "precision,p", bpo::value<std::string>(&precision)->default_value("float"), "data precision" )
      ( "spacing", bpo::value<int>(&params.spacing)->default_value(2), "spacing size")
      ( "verbose,v", bpo::bool_switch(&params.verbose)->default_value(false), "verbose")
      ( "verify", bpo::bool_switch(&params.verify)->default_value(false), "verify connected components")
      ;
  // clang-format on

  auto const vm = VornexBenchmark::parseCommandLine(argc, argv, desc);

  // Tested before the checks below, so asking for help returns 0 even beside an unknown
  // implementation name. Every rank returns, though only rank 0 prints.
  if (vm.count("help") > 0)
  {
    if (comm_rank == 0)
      std::cout << desc << "\n"
                << "[Generator Help]\n"
                   "If using generator, the distance between closest "
                   "points\n"
                   "is 1. Use eps accordingly. If eps is larger than "
                   "spacing,\n"
                   "all the clusters will be merged together.\n"
                << std::endl;
    return 0;
  }

  // The match is exact and case-sensitive: "Float" is refused.
  auto const is_one_of = [](std::vector<std::string> const &list,
                            std::string const &text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  };

  if (!is_one_of(implementations, params.implementation))
  {
    if (comm_rank == 0)
      std::cerr << "Implementation must be one of "
                << vec2string(implementations, ", ") << "\n";
    // Returning, instead of calling exit, lets the guard in main be destroyed normally.
    return 2;
  }
  if (!is_one_of(precisions, precision))
  {
    if (comm_rank == 0)
      std::cerr << "Precision must be one of "
                << vec2string(precisions, ", ") << "\n";
    return 2;
  }

  int dim;
  if (!params.filename.empty())
  {
    // The file branch below loads float points only, so a request for double is turned down here
    // and not silently ignored.
    if (precision != "float")
    {
      if (comm_rank == 0)
        std::cerr << "Data loading only supports \"float\"\n";
      return 3;
    }
    // Each rank opens the file and reads its header itself. A file that cannot be read throws,
    // which ends the run through the handler in main.
    dim = VornexBenchmark::getDataDimension(params.filename, params.binary);
  }
  else
  {
    dim = params.dim;
  }
  // The option defaults to -1, so a generator run without --dimension ends here with status 4. So
  // does a file whose header gives, say, 5 dimensions.
  if (dim != 2 && dim != 3)
  {
    if (comm_rank == 0)
      std::cerr << "Error: dimension " << dim << " not allowed\n"
                << std::endl;
    return 4;
  }

  if (comm_rank == 0)
  {
    std::printf("eps               : %f\n", params.eps);
    std::printf("minpts            : %d\n", params.core_min_size);
    std::printf("implementation    : %s\n", params.implementation.c_str());
    // The generator's settings have no effect on a file run, so they are shown only without a
    // filename.
    if (params.filename.empty())
    {
      std::printf("n                 : %d\n", params.n);
      std::printf("n_seq             : %d\n", params.num_seq);
      std::printf("precision         : %s\n", precision.c_str());
      std::printf("spacing           : %d\n", params.spacing);
    }
    std::printf("verify            : %s\n", params.verify ? "true" : "false");
    std::printf("verbose           : %s\n",
                params.verbose ? "true" : "false");
  }

  // No rank starts loading or generating before all have got this far, which includes rank 0
  // having issued its settings output.
  MPI_Barrier(MPI_COMM_WORLD);

  using MemorySpace = Kokkos::DefaultExecutionSpace::memory_space;
  bool success;
  if (!params.filename.empty())
  {
    // The loaded view is a temporary that lives until clusterPoints returns, so the points outlast
    // the execution space created in there.
    if (dim == 2)
      success = clusterPoints(
          VornexBenchmark::loadData<2, float, MemorySpace>(MPI_COMM_WORLD,
                                                           params),
          params);
    else
      success = clusterPoints(
          VornexBenchmark::loadData<3, float, MemorySpace>(MPI_COMM_WORLD,
                                                           params),
          params);
  }
  else if (precision == "float")
    success = clusterGeneratedPoints<float>(dim, params);
  else
    success = clusterGeneratedPoints<double>(dim, params);
  // Status 1 is reserved for a failed verification; refused options return 2 to 4 above.
  return success ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
  VornexBenchmark::MPIKokkosScopeGuard guard(argc, argv);

  // An exception ends the run with its text and the status 5, past the
  // statuses that have their own meanings. Every view is released before
  // the guard finalises Kokkos.
  return VornexBenchmark::runReportingFailure(
      "cluster_bench", 5, [&] { return clusterBench(argc, argv); });
}
