#pragma once

#include <Vornex_AccessTraits.hpp>
#include <Vornex_Algorithms.hpp>
#include <Vornex_Box.hpp>
#include <Vornex_Exception.hpp>
#include <Vornex_GeometryTraits.hpp>
#include <Vornex_IndexableGetter.hpp>
#include <Vornex_PairValueIndex.hpp>
#include <Vornex_Point.hpp>
#include <Vornex_PredicateAdaptors.hpp>
#include <Vornex_Predicates.hpp>
#include <Vornex_Sphere.hpp>
