#pragma once

#include <boost/program_options.hpp>

#include <string>

namespace VornexBenchmark
{

// Parses a benchmark program's command line against its options, stores and
// notifies the result. The programs take options only: an argument that is
// not one (a file named without its option, a stray word, anything after
// "--") is rejected like an undeclared option, instead of being dropped
// without a word. Every rank parses the same command line, so every rank
// throws alike, before anything is read or generated.
// Throws boost::program_options::error (unknown option, invalid value,
// unexpected argument).
inline boost::program_options::variables_map
parseCommandLine(int argc, char *argv[],
                 boost::program_options::options_description const &desc)
{
  namespace bpo = boost::program_options;
  auto const parsed = bpo::command_line_parser(argc, argv).options(desc).run();
  // An empty argument leaves no token behind, only an empty value.
  for (auto const &option : parsed.options)
    if (option.position_key >= 0)
      throw bpo::error("unexpected argument '" +
                       (option.value.empty() ? std::string()
                                             : option.value.front()) +
                       "'");
  bpo::variables_map vm;
  bpo::store(parsed, vm);
  bpo::notify(vm);
  return vm;
}

} // namespace VornexBenchmark
