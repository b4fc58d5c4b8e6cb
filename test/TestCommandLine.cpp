/*
 * Feeds argument lists to the command line parser and checks what reaches the bound variables.
 * Each case goes through parse, which declares three options on a fresh Outcome and returns either
 * the stored values or the text of the exception. Positional arguments and unknown options must be
 * refused before anything is stored.
 */
#include <Vornex_CommandLine.hpp>

#include <boost/program_options.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

namespace bpo = boost::program_options;

// What parsing the arguments (after the program's name) stores, or the
// text of what it throws.
struct Outcome
{
  std::string thrown;
  double eps = 0;
  // Differs from the option's default of -1, so 0 after a call shows that not even the defaults
  // were stored.
  int dim = 0;
  bool verify = false;
};

Outcome parse(std::vector<std::string> arguments)
{
  Outcome outcome;
  bpo::options_description options("Allowed options");
  options.add_options()("eps,e", bpo::value<double>(&outcome.eps), "eps")(
      "dimension,d", bpo::value<int>(&outcome.dim)->default_value(-1),
      "dimension")("verify", bpo::bool_switch(&outcome.verify), "verify");
  // The program's name goes in first: inserting may move the strings, and argv below keeps
  // pointers into them.
  arguments.insert(arguments.begin(), "program");
  std::vector<char *> argv;
  for (auto &argument : arguments)
    argv.push_back(argument.data());
  // Only errors of the options library become text; another exception would leave parse and fail
  // the test.
  try
  {
    VornexBenchmark::parseCommandLine(int(argv.size()), argv.data(), options);
  }
  catch (bpo::error const &e)
  {
    outcome.thrown = e.what();
  }
  return outcome;
}

TEST(CommandLine, options_are_stored)
{
  struct Case
  {
    char const *name;
    std::vector<std::string> arguments;
    double eps;
    int dim;
    bool verify;
  };
  Case const cases[] = {
      {"nothing", {}, 0, -1, false},
      {"options and values", {"-e", "0.3", "-d", "2", "--verify"}, 0.3, 2,
       true},
      {"a negative value", {"-e", "-1"}, -1, -1, false},
      {"a value after =", {"--eps=2.5", "--dimension=3"}, 2.5, 3, false},
  };
  for (auto const &c : cases)
  {
    auto const outcome = parse(c.arguments);
    EXPECT_EQ(outcome.thrown, "") << c.name;
    EXPECT_EQ(outcome.eps, c.eps) << c.name;
    EXPECT_EQ(outcome.dim, c.dim) << c.name;
    EXPECT_EQ(outcome.verify, c.verify) << c.name;
  }
}

TEST(CommandLine, positional_arguments_are_rejected)
{
  struct Case
  {
    char const *name;
    std::vector<std::string> arguments;
    std::string thrown;
  };
  // After "--" even "-d" counts as positional. In the last case the unknown option is reported,
  // not the file name behind it.
  Case const cases[] = {
      {"a file named without -f",
       {"blobs.bin", "-e", "0.3", "-d", "2", "--verify"},
       "unexpected argument 'blobs.bin'"},
      {"last", {"-e", "0.3", "blobs.bin"}, "unexpected argument 'blobs.bin'"},
      {"after --", {"-e", "0.3", "--", "-d"}, "unexpected argument '-d'"},
      {"empty", {"-e", "0.3", ""}, "unexpected argument ''"},
      {"an unknown option first", {"--bogus", "blobs.bin"},
       "unrecognised option '--bogus'"},
  };
  for (auto const &c : cases)
  {
    auto const outcome = parse(c.arguments);
    EXPECT_EQ(outcome.thrown, c.thrown) << c.name;
    // Nothing was stored.
    EXPECT_EQ(outcome.eps, 0) << c.name;
    EXPECT_EQ(outcome.dim, 0) << c.name;
    EXPECT_FALSE(outcome.verify) << c.name;
  }
}

} // namespace
