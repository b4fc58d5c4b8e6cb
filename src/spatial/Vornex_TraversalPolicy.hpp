#pragma once

namespace Vornex::Experimental
{

// Per-call options of a hierarchy query. Callers fill it in place just
// before the call; the default asks for no preallocation and for predicates
// ordered along the 32-bit Morton curve.
struct TraversalPolicy
{
  // Results to preallocate per predicate in a compressed-row query; its sign
  // selects the buffer status (negative: hard, zero: absent, positive:
  // lenient). The callback form of the query ignores it.
  int buffer_size = 0;
  // Order the predicates along the Morton32 curve over the hierarchy's
  // bounds before the traversal, so that neighbouring work items walk
  // neighbouring parts of the tree.
  bool sort_predicates = true;
};

} // namespace Vornex::Experimental
