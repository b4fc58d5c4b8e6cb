#pragma once

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace VornexBenchmark
{

// Named wall-clock timings of one process, printed as one table. With several
// ranks, rank 0 prints per name the minimum, mean and maximum over the ranks.
class TimeMonitor
{
public:
  using Entry = std::pair<std::string, double>;

  // Measures into one entry of its monitor. It reads the system clock and
  // nothing else: a caller that wants device work included fences first, and
  // one that wants the ranks to start together puts a barrier before start().
  // It refers to its entry by address, so it must be done with before the
  // next timer is requested from the same monitor.
  class MonitorTimer
  {
  public:
    explicit MonitorTimer(Entry &entry)
        : _entry(entry)
    {}

    void start()
    {
      _start = std::chrono::system_clock::now();
      _started = true;
    }

    // Stores the seconds since the last start(); stop() may come again.
    void stop()
    {
      auto const elapsed = std::chrono::system_clock::now() - _start;
      _entry.second =
          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)
              .count() /
          1e9;
      _started = false;
    }

    // Stores seconds measured elsewhere, such as by the region timers, in
    // place of a measurement of its own.
    void record(double seconds) { _entry.second = seconds; }

    std::string const &name() const { return _entry.first; }
    double seconds() const { return _entry.second; }
    bool isRunning() const { return _started; }

  private:
    Entry &_entry;
    bool _started = false;
    std::chrono::system_clock::time_point _start;
  };

  // Appends the entry (name, 0 seconds); entries are kept in request order,
  // and names need not be unique.
  std::unique_ptr<MonitorTimer> getNewTimer(std::string name)
  {
    _entries.emplace_back(std::move(name), 0.);
    return std::make_unique<MonitorTimer>(_entries.back());
  }

  // Prints the table on rank 0 of comm. Collective when comm has several
  // ranks: every rank calls it with the same entries in the same order. The
  // stream keeps left adjustment and scientific notation afterwards.
  void summarize(MPI_Comm comm, std::ostream &os) const
  {
    int comm_size;
    MPI_Comm_size(comm, &comm_size);
    int comm_rank;
    MPI_Comm_rank(comm, &comm_rank);
    int const n_entries = _entries.size();

    os.setf(std::ios_base::left, std::ios_base::adjustfield);
    os.setf(std::ios_base::scientific, std::ios_base::floatfield);

    std::string const title = "Timer Name";
    std::size_t name_width = title.size();
    for (auto const &entry : _entries)
      name_width = std::max(name_width, entry.first.size());

    if (comm_size == 1)
    {
      std::string const header = " | GlobalTime";
      std::ostringstream sample;
      sample.setf(std::ios_base::scientific, std::ios_base::floatfield);
      sample.precision(os.precision());
      sample << " | " << 1.;
      auto const rule_length =
          name_width + std::max(header.size(), sample.str().size());

      os << std::string(rule_length, '=') << "\n\n";
      os << "TimeMonitor results over 1 processor\n\n";
      os << std::setw(name_width) << title << header << '\n';
      os << std::string(rule_length, '-') << '\n';
      for (auto const &[name, seconds] : _entries)
        os << std::setw(name_width) << name << " | " << seconds << '\n';
      os << std::string(rule_length, '=') << '\n';
      return;
    }

    std::vector<double> all_entries(std::size_t(comm_size) * n_entries, 0.);
    for (int i = 0; i < n_entries; ++i)
      all_entries[std::size_t(comm_rank) * n_entries + i] =
          _entries[i].second;
    MPI_Allgather(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, all_entries.data(),
                  n_entries, MPI_DOUBLE, comm);

    if (comm_rank != 0)
      return;

    std::string const header = " | MinOverProcs | MeanOverProcs | MaxOverProcs";
    auto const rule_length = name_width + header.size();
    os << std::string(rule_length, '=') << "\n\n";
    os << "TimeMonitor results over " << comm_size << " processors\n";
    os << std::setw(name_width) << title << header << '\n';
    os << std::string(rule_length, '-') << '\n';
    for (int i = 0; i < n_entries; ++i)
    {
      double min = all_entries[i];
      double max = all_entries[i];
      double sum = 0.;
      for (int r = 0; r < comm_size; ++r)
      {
        double const value = all_entries[std::size_t(r) * n_entries + i];
        min = std::min(min, value);
        max = std::max(max, value);
        sum += value;
      }
      // "MeanOverProcs" is one character wider than the other two titles.
      os << std::setw(name_width) << _entries[i].first << " | " << min
         << " |  " << sum / comm_size << " | " << max << '\n';
    }
    os << std::string(rule_length, '=') << '\n';
  }

private:
  std::vector<Entry> _entries;
};

} // namespace VornexBenchmark
