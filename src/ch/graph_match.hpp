#pragma once
// Does a hierarchy belong to the graph it is used with? Every analysis that takes a graph and a
// hierarchy together calls check_hierarchy_matches before any work: a hierarchy of another graph
// with the same node count would otherwise answer with that graph's distances, silently.
#include <cstdint>

#include "ch/contraction.hpp"
#include "core/graph.hpp"

namespace tarvik {

// True when `ch` can belong to `graph` as far as its record tells: the node counts agree and,
// when the hierarchy knows the fingerprint of the graph it was built from (build_ch records it; a
// hierarchy loaded from a file does not, the file format has no room for it), that fingerprint
// equals the graph's. Does not look at the arcs of a hierarchy read from a file.
bool hierarchy_matches(const ContractionResult& ch, const ArrayGraph& graph);

// invalid_argument "<fn>: hierarchy (N nodes) does not match graph (M nodes)" when the node counts
// differ: the part of the check that keeps every node id of the graph inside the hierarchy.
void check_hierarchy_node_count(const char* fn, const ContractionResult& ch, const ArrayGraph& graph);

// check_hierarchy_node_count, then:
// - a built hierarchy: "<fn>: hierarchy was built from another graph with the same node count; it
//   does not match graph" when the fingerprints differ;
// - a hierarchy read from a file: its arcs are compared with the graph's, once per graph (the
//   hierarchy keeps the fingerprint of the last graph that passed), in time linear in the arcs of
//   both: every arc of the graph has a hierarchy arc between the same ends that is no heavier (so
//   the hierarchy misses no way the graph offers), every arc the hierarchy holds as an arc of the
//   graph is one, of a weight the graph gives that pair, and every shortcut weighs exactly the sum
//   of its two halves (so every hierarchy arc is a walk of the graph of that length). Together
//   they make the hierarchy's distances the graph's. Otherwise "<fn>: hierarchy read from a file
//   belongs to another graph (<the first arc that differs>); it does not match graph".
void check_hierarchy_matches(const char* fn, const ContractionResult& ch, const ArrayGraph& graph);

// The weights a hierarchy can be built over: invalid_argument "<fn>: negative edge weight ..." as
// Dijkstra says it (witness searches assume no arc shortens a path). NaN arcs pass: like Dijkstra,
// the builder never relaxes them.
void check_hierarchy_weights(const char* fn, const ArrayGraph& graph);

}  // namespace tarvik
