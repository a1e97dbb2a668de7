#pragma once
// Does a hierarchy belong to the graph it is used with? Every analysis that takes a graph and a
// hierarchy together calls check_hierarchy_matches before any work: a hierarchy of another graph
// with the same node count would otherwise answer with that graph's distances, silently.
#include <cstdint>

#include "ch/contraction.hpp"
#include "core/graph.hpp"

namespace tarvik {

// True when `ch` is known to belong to `graph`: the node counts agree and the graph is the one the
// hierarchy was built from (build_ch records its fingerprint; a hierarchy read from a file has
// none, the file format has no room for it), or the last graph whose arcs check_hierarchy_matches
// found the hierarchy to hold. Such a hierarchy's distances are the graph's. Looks at no arc.
bool hierarchy_matches(const ContractionResult& ch, const ArrayGraph& graph);

// invalid_argument "<fn>: hierarchy (N nodes) does not match graph (M nodes)" when the node counts
// differ: the part of the check that keeps every node id of the graph inside the hierarchy.
void check_hierarchy_node_count(const char* fn, const ContractionResult& ch, const ArrayGraph& graph);

// check_hierarchy_node_count; then, unless hierarchy_matches already knows the pair, the
// hierarchy's arcs are compared with the graph's, in time linear in the arcs of both, and the
// hierarchy keeps the fingerprint of the last graph that passed so that later calls with it skip
// the pass. The comparison checks that every arc of the graph has a hierarchy arc between the same
// ends that is no heavier (so the hierarchy misses no way the graph offers), that every arc the
// hierarchy holds as an arc of the graph is one, of a weight the graph gives that pair, and that
// every shortcut weighs exactly the sum of its two halves (so every hierarchy arc is a walk of the
// graph of that length); and that the shortcut table names, for every pair of the arc set, the
// middle of one of its lightest arcs and holds nothing else (the shortcut index and the searches
// that avoid closed arcs learn from it which shortcuts cross an arc).
// What it cannot see: a hierarchy that holds exactly the graph's arcs, every shortcut sound, but
// lacks a shortcut the contraction needed (a damaged file). Its up-down routes then miss some
// shortest paths, and it answers with distances that are too long.
// Otherwise invalid_argument: for a hierarchy read from a file "<fn>: hierarchy read from a file
// belongs to another graph (<the first arc that differs>); it does not match graph"; for a built
// one (the same arcs in another order pass) "<fn>: hierarchy was built from another graph with the
// same node count; it does not match graph".
void check_hierarchy_matches(const char* fn, const ContractionResult& ch, const ArrayGraph& graph);

// The weights a hierarchy can be built over: invalid_argument "<fn>: negative edge weight ..." as
// Dijkstra says it (witness searches assume no arc shortens a path). NaN arcs pass: like Dijkstra,
// the builder never relaxes them.
void check_hierarchy_weights(const char* fn, const ArrayGraph& graph);

}  // namespace tarvik
