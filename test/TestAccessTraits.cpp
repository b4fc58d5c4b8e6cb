/*
 * Checks the ways a sequence of values or predicates can be presented to the library: plain views,
 * a user type with its own access traits, and the adaptors that attach indices, permute, or build
 * predicates from points. Most tests build views with toDevice, layer adaptors over them, and pass
 * the result to readOnDevice, whose kernel copies the elements out for comparison on the host.
 * Types are pinned by static_assert, so a change of element type, tag or wrapping breaks the build
 * before anything runs. The last tests fix the byte layout and default values of the predicate and
 * pair records.
 */
#include <Vornex_AccessTraits.hpp>
#include <Vornex_Box.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_PairValueIndex.hpp>
#include <Vornex_PermutedData.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_PredicateAdaptors.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_Sphere.hpp>

#include <Vornex_TestBits.hpp>
#include <Vornex_TestCases.hpp>
#include <Vornex_TestViews.hpp>

#include <Kokkos_Core.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <type_traits>
#include <vector>

namespace
{

using ExecutionSpace = Kokkos::DefaultExecutionSpace;
using MemorySpace = ExecutionSpace::memory_space;

using VornexTest::Cases;
using VornexTest::sameBits;
using VornexTest::toDevice;

// Reads every element of an indexed sequence inside a kernel and returns
// them on the host, so that device reads are what the tests compare.
template <class Sequence>
auto readOnDevice(Sequence const &sequence)
{
  using Element = Vornex::Details::AccessValueType<Sequence>;
  int const n = Vornex::Details::accessSize(sequence);
  Kokkos::View<Element *, MemorySpace> out("Test::elements", n);
  // The lambda captures the sequence by value, so the kernel reads through its own copy of the
  // adaptor and of the view handles inside it. A sequence tested here must therefore be copyable
  // to the device.
  Kokkos::parallel_for(
      "Test::read", Kokkos::RangePolicy<ExecutionSpace>(0, n),
      KOKKOS_LAMBDA(int i) { out(i) = Vornex::Details::accessGet(sequence, i); });
  // Called without an execution space, this copy also waits for the kernel above, so the elements
  // are complete before the host reads them.
  auto host = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, out);
  // The elements are copied into a vector because both views are released on return.
  return std::vector<Element>(host.data(), host.data() + n);
}

// Two views read as one sequence through AccessTraits, the way the
// clustering reads its local points followed by the ghost points.
template <class Points>
struct TwoLists
{
  Points first;
  Points second;
};

} // namespace

// A specialisation has to stand in a scope that encloses the primary template's namespace, so the
// unnamed namespace is closed before it and reopened after it. It must also precede the first use
// of the traits with TwoLists.
template <class Points>
struct Vornex::AccessTraits<TwoLists<Points>>
{
  using memory_space = typename Points::memory_space;
  static KOKKOS_FUNCTION std::size_t size(TwoLists<Points> const &x)
  {
    return x.first.extent(0) + x.second.extent(0);
  }
  // Returns by value: the auto return type drops the reference the view access gives, so the
  // element type seen by readOnDevice is the plain point.
  static KOKKOS_FUNCTION auto get(TwoLists<Points> const &x, std::size_t i)
  {
    auto const n = x.first.extent(0);
    // Indices past the first list are shifted by its length. With lists of 2 and 1 points, index 1
    // reads first(1) and index 2 reads second(0). An empty first list sends index 0 straight to
    // second(0).
    return i < n ? x.first(i) : x.second(i - n);
  }
};

namespace
{

using Point2 = Vornex::Point<2, double>;
using Point3f = Vornex::Point<3, float>;
using Sphere3f = Vornex::Sphere<3, float>;
using PointView = Kokkos::View<Point3f *, MemorySpace>;

TEST(AccessTraits, views_are_read_natively)
{
  auto const points = toDevice<Point3f>({{1, 2, 3}, {4, 5, 6}});
  using Traits = Vornex::AccessTraits<PointView>;
  static_assert(std::is_same_v<Traits::memory_space, MemorySpace>);
  // The element type is the point itself and not a reference to it.
  static_assert(std::is_same_v<decltype(Traits::get(points, 0)), Point3f>);
  EXPECT_EQ(Traits::size(points), 2u);
  EXPECT_EQ(Traits::size(PointView{}), 0u); // a view without storage
  EXPECT_EQ(readOnDevice(points), (std::vector<Point3f>{{1, 2, 3}, {4, 5, 6}}));

  static_assert(Vornex::Details::has_access_traits_v<PointView>);
  static_assert(!Vornex::Details::has_access_traits_v<int>);
  // A single point is a value, not a sequence of values, and must not be taken for one.
  static_assert(!Vornex::Details::is_accessible_v<Point3f>);
}

// Each entry point normalises its argument once: views and AccessValuesI are
// used directly, the library's own sequences too, any other type is wrapped
// once.
TEST(AccessTraits, normalisation_wraps_once)
{
  using Vornex::Details::AccessValues;
  using Vornex::Details::AccessValuesI;
  using Attached = Vornex::Experimental::AttachIndices<PointView>;
  using Unified = TwoLists<PointView>;
  using Getter = Vornex::Experimental::DefaultIndexableGetter;
  using Indexables = Vornex::Details::Indexables<PointView, Getter>;

  static_assert(std::is_same_v<AccessValues<PointView>, PointView>);
  // Const and reference are stripped first, so an argument deduced as a const reference gets the
  // same access form as the plain view.
  static_assert(std::is_same_v<AccessValues<PointView const &>, PointView>);
  static_assert(std::is_same_v<AccessValues<Unified>, AccessValuesI<Unified>>);
  // Normalising twice must equal normalising once; otherwise an entry point that calls another
  // would add a layer at each call.
  static_assert(std::is_same_v<AccessValues<AccessValuesI<Unified>>,
                               AccessValuesI<Unified>>);
  static_assert(std::is_same_v<AccessValues<Attached>, AccessValuesI<Attached>>);
  // The wrapper already inside the adaptor stays as it is, and only the outer adaptor gains one.
  static_assert(std::is_same_v<AccessValues<Vornex::Experimental::AttachIndices<
                                   AccessValuesI<Unified>>>,
                               AccessValuesI<Vornex::Experimental::AttachIndices<
                                   AccessValuesI<Unified>>>>);
  static_assert(std::is_same_v<AccessValues<Indexables>, Indexables>);

  using Wrapped = AccessValuesI<Unified>;
  static_assert(std::is_same_v<Wrapped::value_type, Point3f>);
  static_assert(std::is_same_v<Wrapped::memory_space, MemorySpace>);
  static_assert(std::is_trivially_copyable_v<Vornex::PairValueIndex<Point3f>>);

  // Building the access form of an access form copies it.
  auto const points = toDevice<Point3f>({{1, 2, 3}});
  Wrapped const once{Unified{points, points}};
  auto const again = AccessValues<Wrapped>{once};
  EXPECT_EQ(again.size(), 2u);
  // Equal pointers show that the views were shared and no points were copied. Reaching first
  // directly through _values also shows that there is a single layer: a wrapper around a wrapper
  // would have no such member there.
  EXPECT_EQ(again._values.first.data(), points.data());
}

TEST(AccessTraits, wrapped_adaptor_reads_both_lists)
{
  auto const local = toDevice<Point3f>({{0, 0, 0}, {1, 1, 1}});
  auto const ghosts = toDevice<Point3f>({{7, 7, 7}});
  Vornex::Details::AccessValuesI<TwoLists<PointView>> const unified{
      {local, ghosts}};
  EXPECT_EQ(unified.size(), 3u);
  EXPECT_EQ(readOnDevice(unified),
            (std::vector<Point3f>{{0, 0, 0}, {1, 1, 1}, {7, 7, 7}}));

  // Indices attached over the wrapped sequence run across both lists.
  Vornex::Experimental::AttachIndices<decltype(unified), unsigned int> const
      attached{unified};
  using Pair = Vornex::PairValueIndex<Point3f, unsigned int>;
  // The attached index is the position in the joined sequence, not in the list the point came
  // from: the ghost point is element 0 of its own list but carries index 2.
  EXPECT_EQ(readOnDevice(attached),
            (std::vector<Pair>{{{0, 0, 0}, 0}, {{1, 1, 1}, 1}, {{7, 7, 7}, 2}}));

  // Two views without storage have extent 0 each, so the sum is 0 and no element is read.
  Vornex::Details::AccessValuesI<TwoLists<PointView>> const empty{
      {PointView{}, PointView{}}};
  EXPECT_EQ(empty.size(), 0u);
}

TEST(AccessTraits, attach_indices_over_values)
{
  std::vector<Point3f> const p = {{1, 0, 0}, {0, 2, 0}, {0, 0, 3}};
  auto const points = toDevice(p);
  // The template arguments are deduced from the view; the index type is then the default, which
  // the assertions below pin as unsigned int.
  Vornex::Experimental::AttachIndices const attached{points};
  static_assert(
      std::is_same_v<decltype(attached),
                     Vornex::Experimental::AttachIndices<PointView> const>);
  using Pair = Vornex::PairValueIndex<Point3f, unsigned int>;
  static_assert(std::is_same_v<Vornex::Details::AccessValueType<decltype(attached)>,
                               Pair>);
  EXPECT_EQ(readOnDevice(attached),
            (std::vector<Pair>{{p[0], 0}, {p[1], 1}, {p[2], 2}}));

  // Through its access form, as the hierarchy reads it, with int indices.
  using Boxes = Kokkos::View<Vornex::Box<2, double> *, MemorySpace>;
  auto const boxes = toDevice<Vornex::Box<2, double>>(
      {{{0, 0}, {1, 1}}, {{2, 2}, {3, 3}}});
  // The outer braces build the access form, the inner ones the adaptor it holds.
  Vornex::Details::AccessValues<Vornex::Experimental::AttachIndices<Boxes, int>>
      const form{{boxes}};
  using BoxPair = Vornex::PairValueIndex<Vornex::Box<2, double>, int>;
  EXPECT_EQ(readOnDevice(form),
            (std::vector<BoxPair>{{{{0, 0}, {1, 1}}, 0}, {{{2, 2}, {3, 3}}, 1}}));
  EXPECT_EQ(Vornex::Details::accessSize(
                Vornex::Experimental::AttachIndices<PointView>{PointView{}}),
            0u);
}

// Predicates that a permutation (2, 0, 1) reorders come out as the caller's
// predicates 2, 0, 1, carrying the attached positions 0, 1, 2 and keeping
// their tags.
TEST(AccessTraits, attach_indices_over_permuted_predicates)
{
  using Spatial = Vornex::Intersects<Sphere3f>;
  std::vector<Spatial> const caller = {Spatial{Sphere3f{{0, 0, 0}, 1}},
                                       Spatial{Sphere3f{{1, 1, 1}, 2}},
                                       Spatial{Sphere3f{{2, 2, 2}, 3}}};
  auto const predicates = toDevice(caller);
  auto const permutation = toDevice<unsigned int>({2, 0, 1});
  using Sequence = Vornex::Details::PermutedData<decltype(predicates),
                                                 decltype(permutation)>;
  // The permutation is applied inside and the indices are attached outside, so an index names the
  // position after reordering. Attaching first would give the indices 2, 0, 1 instead of 0, 1, 2.
  Vornex::Experimental::AttachIndices<Sequence, int> const attached{
      {predicates, permutation}};

  using Element = Vornex::Details::AccessValueType<decltype(attached)>;
  static_assert(Vornex::Details::is_spatial_predicate_v<Element>);
  static_assert(!Vornex::Details::is_nearest_predicate_v<Element>);
  static_assert(std::is_same_v<Vornex::Details::PredicateTag<Element>,
                               Vornex::Details::SpatialPredicateTag>);
  // An attachment may be returned by reference, so the qualifiers are removed before the types are
  // compared.
  static_assert(
      std::is_same_v<std::remove_cvref_t<decltype(Vornex::getData(Element{}))>,
                     int>);
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(
                                   Vornex::Details::withoutAttachment(Element{}))>,
                               Spatial>);

  auto const read = readOnDevice(attached);
  // An assertion that ends the test, since the loop below would otherwise index past the end of a
  // shorter result.
  ASSERT_EQ(read.size(), 3u);
  int const expected_source[] = {2, 0, 1};
  for (int j = 0; j < 3; ++j)
  {
    EXPECT_EQ(Vornex::getData(read[j]), j);
    EXPECT_EQ(Vornex::getGeometry(read[j]),
              caller[expected_source[j]].geometry);
    // Compares the bytes of the whole predicate once the index is taken off, a stricter check than
    // equal geometry.
    EXPECT_TRUE(sameBits(Vornex::Details::withoutAttachment(read[j]),
                         caller[expected_source[j]]));
  }
}

TEST(AccessTraits, attach_indices_over_primitives_with_radius)
{
  auto const points = toDevice<Point3f>({{1, 2, 3}, {4, 5, 6}});
  Vornex::Experimental::PrimitivesWithRadius const radius{points, 0.25f};
  Vornex::Experimental::AttachIndices<decltype(radius), unsigned int> const
      attached{radius};
  auto const read = readOnDevice(Vornex::Details::AccessValues<decltype(attached)>{
      attached});
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(Vornex::getData(read[1]), 1u);
  EXPECT_EQ(Vornex::getGeometry(read[1]), (Sphere3f{{4, 5, 6}, 0.25f}));
  // Subscripting the vector yields a reference, so this also checks that the tag is found through
  // a reference type.
  static_assert(std::is_same_v<Vornex::Details::PredicateTag<decltype(read[0])>,
                               Vornex::Details::SpatialPredicateTag>);
}

template <class C>
struct Adaptors : VornexTest::CaseTest<C>
{
  using Point = typename VornexTest::CaseTest<C>::Point;
  using Points = Kokkos::View<Point *, MemorySpace>;

  // The point (x, y, 0, ...).
  static Point p(typename C::Coordinate x, typename C::Coordinate y)
  {
    // Value-initialised, so coordinates beyond the second are zero in the cases of higher
    // dimension. A case needs at least two dimensions.
    Point q{};
    q[0] = x;
    q[1] = y;
    return q;
  }
};
// Has to come before the typed tests below, each of which is instantiated once per entry of Cases.
TYPED_TEST_SUITE(Adaptors, Cases);

TYPED_TEST(Adaptors, primitives_with_radius)
{
  using T = typename TestFixture::T;
  using Point = typename TestFixture::Point;
  using Sphere = typename TestFixture::Sphere;
  using Points = typename TestFixture::Points;
  // The fixture is a dependent base class in a typed test, so its members are not found
  // unqualified; this gives the helper a short local name.
  auto const p = TestFixture::p;

  Vornex::Experimental::PrimitivesWithRadius const none{Points{}, T(1)};
  EXPECT_EQ(Vornex::AccessTraits<decltype(none)>::size(none), 0u);

  auto const points = toDevice<Point>({p(1, 2), p(-3, 4)});
  Vornex::Experimental::PrimitivesWithRadius const adaptor{points, T(0.5)};
  using Traits = Vornex::AccessTraits<decltype(adaptor)>;
  static_assert(std::is_same_v<typename Traits::memory_space, MemorySpace>);
  static_assert(std::is_same_v<decltype(adaptor.radius), T>);
  // Copying the adaptor shares the points.
  auto const copy = adaptor;
  EXPECT_EQ(copy.points.data(), points.data());

  // The adaptor is declared const, so its decltype is const too and is stripped before it names
  // the wrapped type.
  Vornex::Details::AccessValuesI<std::remove_cv_t<decltype(adaptor)>> const
      form{adaptor};
  using Element = typename decltype(form)::value_type;
  static_assert(std::is_same_v<Element, Vornex::Intersects<Sphere>>);
  auto const read = readOnDevice(form);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].geometry, (Sphere{p(1, 2), T(0.5)}));
  EXPECT_EQ(read[1].geometry, (Sphere{p(-3, 4), T(0.5)}));
}

TYPED_TEST(Adaptors, primitives_nearest_k)
{
  using Point = typename TestFixture::Point;
  using Points = typename TestFixture::Points;
  auto const p = TestFixture::p;

  auto const points = toDevice<Point>({p(1, 2), p(3, 4), p(5, 6)});
  // One k that asks for nothing and one larger than the 3 points. The adaptor must hand both on
  // unchanged; limiting k to the number of values is left to the search.
  for (int k : {0, 5})
  {
    Vornex::Experimental::PrimitivesNearestK const adaptor{points, k};
    using Traits = Vornex::AccessTraits<decltype(adaptor)>;
    static_assert(std::is_same_v<decltype(Traits::size(adaptor)), int>);
    EXPECT_EQ(Traits::size(adaptor), 3);
    auto const read =
        readOnDevice(Vornex::Details::AccessValues<decltype(adaptor)>{adaptor});
    ASSERT_EQ(read.size(), 3u);
    static_assert(
        std::is_same_v<typename decltype(read)::value_type, Vornex::Nearest<Point>>);
    for (int i = 0; i < 3; ++i)
    {
      EXPECT_EQ(read[i].k, k);
      EXPECT_EQ(Vornex::getK(read[i]), k);
      // Point i was built as (2i + 1, 2i + 2), so i = 2 expects (5, 6).
      EXPECT_EQ(read[i].geometry, p(2 * i + 1, 2 * i + 2));
    }
  }
  EXPECT_EQ(Vornex::Experimental::PrimitivesNearestK(Points{}, 3).points.size(),
            0u);
}

TYPED_TEST(Adaptors, indexables_of_values)
{
  using Point = typename TestFixture::Point;
  using Box = typename TestFixture::Box;
  auto const p = TestFixture::p;
  using Getter = Vornex::Experimental::DefaultIndexableGetter;

  // The getter: a point or a box is its own indexable, a pair its value's.
  Box const b{p(0, 1), p(2, 3)};
  static_assert(std::is_same_v<decltype(Getter{}(b)), Box>);
  static_assert(std::is_same_v<
                decltype(Getter{}(Vornex::PairValueIndex<Box, int>{b, 7})), Box>);
  // The index 7 is dropped and only the box remains.
  EXPECT_EQ(Getter{}(Vornex::PairValueIndex<Box, int>{b, 7}), b);
  EXPECT_EQ(Getter{}(p(4, 5)), p(4, 5));

  // Over attached points, read through the access form: the points.
  auto const points = toDevice<Point>({p(1, 2), p(3, 4)});
  using Attached = Vornex::Experimental::AttachIndices<decltype(points)>;
  using Form = Vornex::Details::AccessValues<Attached>;
  Vornex::Details::Indexables<Form, Getter> const of_points{Form{Attached{points}},
                                                            Getter{}};
  static_assert(std::is_same_v<typename decltype(of_points)::memory_space,
                               MemorySpace>);
  EXPECT_EQ(readOnDevice(of_points), (std::vector<Point>{p(1, 2), p(3, 4)}));

  // Over a view of rank boxes: the boxes.
  using RankBox = Vornex::PairValueIndex<Box, int>;
  auto const ranks = toDevice<RankBox>({{b, 3}, {Box{}, 0}});
  Vornex::Details::Indexables const of_boxes{ranks, Getter{}};
  auto const boxes = readOnDevice(of_boxes);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], b);
  // Compared bit by bit, so a default box has to come through the kernel and the copy unchanged.
  EXPECT_TRUE(sameBits(boxes[1], Box{}));
}

TYPED_TEST(Adaptors, predicate_indexables)
{
  using T = typename TestFixture::T;
  using Point = typename TestFixture::Point;
  using Sphere = typename TestFixture::Sphere;
  auto const p = TestFixture::p;

  auto const spheres = toDevice<Vornex::Intersects<Sphere>>(
      {Vornex::Intersects{Sphere{p(1, 1), T(2)}},
       Vornex::Intersects{Sphere{p(-1, 0), T(0)}}});
  Vornex::Details::PredicateIndexables const of_spheres{spheres};
  EXPECT_EQ(readOnDevice(of_spheres),
            (std::vector<Sphere>{Sphere{p(1, 1), T(2)}, Sphere{p(-1, 0), T(0)}}));

  // Attached indices do not change the geometry: a nearest predicate gives
  // its point.
  auto const points = toDevice<Point>({p(5, 6), p(7, 8)});
  using Nearest = Vornex::Experimental::PrimitivesNearestK<decltype(points)>;
  using Attached = Vornex::Experimental::AttachIndices<Nearest, int>;
  using Form = Vornex::Details::AccessValues<Attached>;
  // Three layers, from the inside out: points to nearest predicates, predicates with an index, and
  // the access form. The k of 3 exceeds the two points and has no effect on the geometry read.
  Vornex::Details::PredicateIndexables<Form> const of_points{
      Form{Attached{Nearest{points, 3}}}};
  EXPECT_EQ(of_points.size(), 2);
  EXPECT_EQ(readOnDevice(of_points), (std::vector<Point>{p(5, 6), p(7, 8)}));
}

TEST(Predicates, records_and_tags)
{
  using Spatial = Vornex::Intersects<Sphere3f>;
  using Knn = Vornex::Nearest<Vornex::Point<3, double>>;
  static_assert(std::is_same_v<Spatial::Tag, Vornex::Details::SpatialPredicateTag>);
  static_assert(std::is_same_v<Knn::Tag, Vornex::Details::NearestPredicateTag>);
  static_assert(Vornex::Details::is_predicate_v<Spatial> &&
                Vornex::Details::is_predicate_v<Knn const &>);
  static_assert(!Vornex::Details::is_predicate_v<Sphere3f>);
  static_assert(std::is_empty_v<Vornex::Details::SpatialPredicateTag> &&
                std::is_empty_v<Vornex::Details::NearestPredicateTag>);

  // Predicates cross ranks as raw bytes: a spatial predicate is its sphere,
  // a nearest predicate its point then k (then padding to the point's
  // alignment).
  static_assert(sizeof(Spatial) == sizeof(Sphere3f));
  // Three doubles take 24 bytes, k follows at offset 24 with 4 bytes, and 4 bytes of padding round
  // the size up to 32, a multiple of 8.
  static_assert(sizeof(Knn) == 32 && offsetof(Knn, k) == 24);
  // Three floats take 12 bytes and k another 4, so no padding is needed.
  static_assert(sizeof(Vornex::Nearest<Point3f>) == 16);
  // Copying records as raw bytes is only defined for trivially copyable types.
  static_assert(std::is_trivially_copyable_v<Spatial> &&
                std::is_trivially_copyable_v<Knn>);
  static_assert(std::is_trivially_copyable_v<
                decltype(Vornex::attach(Spatial{}, 1u))>);

  // Value-initialised: all zeros.
  Spatial const spatial{};
  Knn const knn{};
  EXPECT_EQ(spatial.geometry, (Sphere3f{{0, 0, 0}, 0}));
  EXPECT_EQ(knn.geometry, (Vornex::Point<3, double>{0, 0, 0}));
  EXPECT_EQ(knn.k, 0);
  Kokkos::View<Spatial *, MemorySpace> view("Test::predicates", 1);
  auto const host = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, view);
  // The view initialised its element itself, and the result must match a value-initialised
  // predicate on the host.
  EXPECT_TRUE(sameBits(host(0), spatial));

  // A spatial predicate tests a point or a box with its sphere.
  Spatial const unit{Sphere3f{{0, 0, 0}, 1}};
  // This point lies at distance exactly 1, so the surface of the sphere counts as inside.
  EXPECT_TRUE(unit(Point3f{1, 0, 0}));
  EXPECT_FALSE(unit(Point3f{1.5f, 0, 0}));
  // The nearest point of the box is its corner (0.5, 0.5, 0.5), at distance sqrt(0.75), about
  // 0.87, which is within the radius although the far corner is well outside.
  EXPECT_TRUE(unit(Vornex::Box<3, float>{{0.5f, 0.5f, 0.5f}, {2, 2, 2}}));
  // A default box is not all zeros: that would be the single point at the origin, which this
  // sphere contains.
  EXPECT_FALSE(unit(Vornex::Box<3, float>{}));
}

TEST(Predicates, pair_value_index_defaults)
{
  using Box = Vornex::Box<3, double>;
  using Pair = Vornex::PairValueIndex<Box, int>;
  // The box is 48 bytes of doubles; a 4-byte index and 4 bytes of padding make 56.
  static_assert(sizeof(Pair) == sizeof(Box) + 8); // index, then padding
  static_assert(offsetof(Pair, value) == 0 && offsetof(Pair, index) == 48);
  static_assert(std::is_trivially_copyable_v<Pair>);
  Pair const pair{};
  EXPECT_TRUE(sameBits(pair.value, Box{}));
  EXPECT_EQ(pair.index, 0);

  Kokkos::View<Pair *, MemorySpace> view("Test::pairs", 1);
  auto const host = Kokkos::create_mirror_view_and_copy(Kokkos::HostSpace{}, view);
  // Elements created by the view must hold the default box as well, so memory that was merely
  // zeroed would not do.
  EXPECT_TRUE(sameBits(host(0).value, Box{}));
  EXPECT_EQ(host(0).index, 0);

  using PointPair = Vornex::PairValueIndex<Point2, unsigned int>;
  // Two doubles take 16 bytes, the index 4 and the padding 4.
  static_assert(sizeof(PointPair) == 24);
  EXPECT_EQ(PointPair{}.value, (Point2{0, 0}));
}

} // namespace
