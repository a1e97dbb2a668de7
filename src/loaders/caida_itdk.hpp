#pragma once
// CAIDA Internet Topology Data Kit releases: routers as nodes, every link as arcs of weight 1.0 in
// both directions between the routers it joins; optional router geolocation.
#include <cstdint>
#include <string>
#include <string_view>

#include "loaders/network_load.hpp"

namespace tarvik {

// How a link that joins more than two routers becomes router pairs.
enum class ItdkLinkExpansion : std::int32_t {
    CLIQUE = 0,  // every pair of the link's routers
    STAR = 1,    // the first router listed with each other one
};

struct ItdkConfig {
    std::string nodes_path;
    std::string links_path;
    std::string nodes_geo_path;  // empty: no coordinates
    ItdkLinkExpansion expansion = ItdkLinkExpansion::CLIQUE;
    // Ignore link endpoints at routers whose every listed address is a placeholder (0.x, 224.x and
    // above, ff..).
    bool drop_placeholder_nodes = false;
};

// Under CLIQUE a link of k routers gives k (k - 1) arcs, so one line of a few hundred kilobytes
// can ask for a billion. The arcs of all links of three or more routers together may reach this
// limit (about a gigabyte while loading); beyond it the load is refused before those arcs are
// allocated. STAR gives 2 (k - 1) arcs per link, in proportion to the file, and has no limit.
inline constexpr std::uint64_t kItdkCliqueArcLimit = std::uint64_t{1} << 26;  // 67,108,864

// The node id of a token: its text before the first colon, or the whole token.
std::string_view itdk_node_token(std::string_view token);

// Capacity always empty. runtime_error "Cannot open CAIDA ITDK .nodes file: <path>" and "Cannot
// open CAIDA ITDK .links file: <path>"; a geolocation file that cannot be opened is no error, but
// one whose read fails part way is, as for the others: "Failed to read CAIDA ITDK .nodes file:
// <path>" (.links, .nodes.geo). Lines that do not have the expected shape are skipped.
// invalid_argument naming the link (id and line), its router and arc counts when a clique expansion
// passes kItdkCliqueArcLimit.
NetworkLoadResult load_caida_itdk(const ItdkConfig& config);

}  // namespace tarvik
