#pragma once

#include <Vornex_Algorithms.hpp>
#include <Vornex_CrsCallbacks.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_Predicates.hpp>

#include <Kokkos_Macros.hpp>

#include <type_traits>

namespace Vornex::Details
{

// A found value and its distance to the query point. Arrays of it travel
// between ranks as raw bytes, so it is a plain record, value first, without
// padding for the points and coordinate types of the searches.
template <class Value, class Distance>
struct PairValueDistance
{
  Value value;
  Distance distance;
};

static_assert(sizeof(PairValueDistance<Point<3, float>, float>) == 16);
static_assert(sizeof(PairValueDistance<Point<3, double>, double>) == 32);
static_assert(
    std::is_trivially_copyable_v<PairValueDistance<Point<3, double>, double>>);

// The compressed-row callback of a k-nearest query on a hierarchy of points
// that reports how far each neighbour lies: with ReturnValue false it
// outputs the distance (OutValue is the hierarchy's coordinate type), with
// ReturnValue true the PairValueDistance of the value and its distance
// (OutValue is the hierarchy's value type). The distance is measured again
// from the predicate's point by Details::distance, the measure by which the
// traversal ranked the neighbour, so it equals that distance bit for bit
// and a row's distances ascend. The built element goes through the inner
// callback as if it were the found value; the DefaultCallback passes it to
// the output unchanged.
//
// The hierarchy copy shares the node arrays; nothing is read through it on
// the device.
template <class Tree, class Callback, class OutValue, bool ReturnValue>
struct CallbackWithDistance
{
  using value_type = typename Tree::value_type;
  using coordinate_type = GeometryTraits::coordinate_type_t<value_type>;
  using output_type =
      std::conditional_t<ReturnValue,
                         PairValueDistance<value_type, coordinate_type>,
                         coordinate_type>;

  static_assert(GeometryTraits::is_point_v<value_type>,
                "distances are reported for hierarchies of points");
  static_assert(std::is_same_v<OutValue, std::conditional_t<ReturnValue,
                                                            value_type,
                                                            coordinate_type>>,
                "the output is the coordinate type (distance only) or the "
                "value type (value and distance)");

  Tree _tree;
  Callback _callback;

  explicit CallbackWithDistance(Tree const &tree,
                                Callback const &callback = Callback())
      : _tree(tree)
      , _callback(callback)
  {}

  template <class Predicate, class OutputFunctor>
  KOKKOS_FUNCTION void operator()(Predicate const &predicate,
                                  value_type const &value,
                                  OutputFunctor const &out) const
  {
    coordinate_type const d = distance(getGeometry(predicate), value);
    if constexpr (ReturnValue)
      _callback(predicate, output_type{value, d}, out);
    else
      _callback(predicate, d, out);
  }
};

} // namespace Vornex::Details
