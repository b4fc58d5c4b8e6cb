#pragma once

#include <Kokkos_Core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace VornexTest
{

// Records, through Kokkos's tool callbacks, the labels that the code run while
// a recorder is alive gives to its kernels, regions, fences and allocations.
// One recorder at a time; it puts back whatever callbacks were set before.
class LabelRecorder
{
public:
  enum class Kind
  {
    ParallelFor,
    ParallelReduce,
    ParallelScan,
    PushRegion,
    PopRegion,
    Fence,
    Allocation,
    DeepCopy
  };

  struct Event
  {
    Kind kind;
    std::string name;
    bool operator==(Event const &) const = default;
  };

  LabelRecorder()
      : _saved(Kokkos::Tools::Experimental::get_callbacks())
  {
    events().clear();
    namespace KTE = Kokkos::Tools::Experimental;
    KTE::set_begin_parallel_for_callback(&onBegin<Kind::ParallelFor>);
    KTE::set_begin_parallel_reduce_callback(&onBegin<Kind::ParallelReduce>);
    KTE::set_begin_parallel_scan_callback(&onBegin<Kind::ParallelScan>);
    KTE::set_push_region_callback(&onPush);
    KTE::set_pop_region_callback(&onPop);
    KTE::set_begin_fence_callback(&onBegin<Kind::Fence>);
    KTE::set_allocate_data_callback(&onAllocate);
    KTE::set_begin_deep_copy_callback(&onDeepCopy);
  }
  ~LabelRecorder() { Kokkos::Tools::Experimental::set_callbacks(_saved); }
  LabelRecorder(LabelRecorder const &) = delete;
  LabelRecorder &operator=(LabelRecorder const &) = delete;

  // Everything recorded so far, in the order it happened.
  std::vector<Event> const &all() const { return events(); }

  // The names of the events of one kind, in order.
  std::vector<std::string> names(Kind kind) const
  {
    std::vector<std::string> result;
    for (auto const &e : events())
      if (e.kind == kind)
        result.push_back(e.name);
    return result;
  }

  // Kernel labels of all three patterns, in launch order.
  std::vector<std::string> kernels() const
  {
    std::vector<std::string> result;
    for (auto const &e : events())
      if (e.kind == Kind::ParallelFor || e.kind == Kind::ParallelReduce ||
          e.kind == Kind::ParallelScan)
        result.push_back(e.name);
    return result;
  }

  // Region pushes as their names, pops as "pop", in order.
  std::vector<std::string> regions() const
  {
    std::vector<std::string> result;
    for (auto const &e : events())
      if (e.kind == Kind::PushRegion)
        result.push_back(e.name);
      else if (e.kind == Kind::PopRegion)
        result.push_back("pop");
    return result;
  }

  bool contains(Kind kind, std::string const &name) const
  {
    for (auto const &e : events())
      if (e.kind == kind && e.name == name)
        return true;
    return false;
  }

  void clear() { events().clear(); }

private:
  static std::vector<Event> &events()
  {
    static std::vector<Event> recorded;
    return recorded;
  }
  template <Kind kind>
  static void onBegin(char const *name, std::uint32_t, std::uint64_t *id)
  {
    *id = 0;
    events().push_back({kind, name});
  }
  static void onPush(char const *name)
  {
    events().push_back({Kind::PushRegion, name});
  }
  static void onPop() { events().push_back({Kind::PopRegion, ""}); }
  static void onAllocate(Kokkos_Profiling_SpaceHandle, char const *name,
                         void const *, std::uint64_t)
  {
    events().push_back({Kind::Allocation, name});
  }
  static void onDeepCopy(Kokkos_Profiling_SpaceHandle, char const *dst_name,
                         void const *, Kokkos_Profiling_SpaceHandle,
                         char const *, void const *, std::uint64_t)
  {
    events().push_back({Kind::DeepCopy, dst_name});
  }

  Kokkos::Tools::Experimental::EventSet _saved;
};

} // namespace VornexTest
