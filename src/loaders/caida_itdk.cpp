#include "loaders/caida_itdk.hpp"

#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "loaders/hash_maps.hpp"
#include "loaders/local_file.hpp"
#include "loaders/text_fields.hpp"
#include "loaders/text_lines.hpp"

namespace tarvik {

namespace {

// Router ids in order of first appearance.
class RouterIds {
public:
    std::uint32_t intern(std::string_view id) {
        auto it = ids_.find(id);
        if (it != ids_.end()) return it->second;
        const auto idx = static_cast<std::uint32_t>(ids_.size());
        ids_.emplace(std::string(id), idx);
        return idx;
    }
    const std::uint32_t* find(std::string_view id) const {
        auto it = ids_.find(id);
        return it == ids_.end() ? nullptr : &it->second;
    }
    std::uint32_t size() const { return static_cast<std::uint32_t>(ids_.size()); }

private:
    TextMap<std::uint32_t> ids_;
};

// A router is a placeholder when every address it lists is one: ff.. (IPv6 multicast), or a
// dotted address whose first number is 0 or 224 and above. Anything else, an IPv6 address not
// starting with ff included, makes it a real router.
bool placeholder_router(const std::vector<std::string_view>& tokens) {
    if (tokens.size() <= 2) return false;
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        const std::string_view a = tokens[i];
        if (a.size() >= 2 && (a[0] == 'f' || a[0] == 'F') && (a[1] == 'f' || a[1] == 'F')) continue;
        const std::string_view head = a.substr(0, a.find('.'));
        if (head.empty()) return false;
        std::uint32_t v = 0;  // wraps on absurdly long numbers, which then read as some other value
        for (char c : head) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (v >= 1 && v <= 223) return false;
    }
    return true;
}

// Refuses a clique expansion that would take the arcs of links of three or more routers beyond
// kItdkCliqueArcLimit, before their pairs are allocated.
class CliqueBudget {
public:
    explicit CliqueBudget(const ItdkConfig& config) : config_(config) {}

    void charge(std::size_t routers, std::string_view link_id, std::uint64_t line_no) {
        if (config_.expansion == ItdkLinkExpansion::STAR || routers < 3) return;
        const std::uint64_t k = routers;
        const std::uint64_t arcs = k * (k - 1);  // k < 2^32: no overflow
        used_ += arcs;
        if (used_ <= kItdkCliqueArcLimit) return;
        throw std::invalid_argument(
            "load_caida_itdk: link " + utf8_for_message(link_id) + " (line " + std::to_string(line_no) + " of " +
            utf8_for_message(config_.links_path) + ") joins " + std::to_string(k) +
            " routers; as a clique it gives " + std::to_string(arcs) + " arcs, and the links of more than two "
            "routers up to it " + std::to_string(used_) + ", above the limit of " +
            std::to_string(kItdkCliqueArcLimit) + "; ItdkLinkExpansion.STAR gives " + std::to_string(2 * (k - 1)) +
            " arcs for it");
    }

private:
    const ItdkConfig& config_;
    std::uint64_t used_ = 0;
};

bool counting_endpoint(std::string_view id) { return !id.empty() && id[0] == 'N'; }

void append_pairs(const std::vector<std::uint32_t>& routers, ItdkLinkExpansion expansion,
                  std::vector<NodePair>& pairs) {
    const std::size_t k = routers.size();
    if (k < 2) return;
    const std::size_t added = expansion == ItdkLinkExpansion::STAR ? k - 1 : k * (k - 1) / 2;
    // Two arcs per pair; a graph numbers its edges in 32 bits.
    if (added > (std::numeric_limits<std::uint32_t>::max() / 2) - pairs.size())
        throw std::length_error("CAIDA ITDK links expand to more edges than a graph can hold");
    if (expansion == ItdkLinkExpansion::STAR) {
        for (std::size_t i = 1; i < k; ++i) pairs.emplace_back(routers[0], routers[i]);
        return;
    }
    for (std::size_t i = 0; i + 1 < k; ++i)
        for (std::size_t j = i + 1; j < k; ++j) pairs.emplace_back(routers[i], routers[j]);
}

// A read that failed ends a line loop as the end of the file would; what was read so far is not the
// whole file, and a graph built from it would be a partial one.
void check_read(const std::istream& in, const char* kind, const std::string& path) {
    if (in.bad())
        throw std::runtime_error(std::string("Failed to read CAIDA ITDK ") + kind + " file: " + utf8_for_message(path));
}

// Sets coordinates from "node.geo N1:\t<continent>\t<country>\t<region>\t<city>\t<lat>\t<lon>...".
// Returns whether any line set one.
bool read_geolocation(std::istream& in, const std::string& path, const RouterIds& ids, std::vector<Coord>& coords) {
    bool any = false;
    std::string line;
    std::vector<std::string_view> tokens;
    std::vector<std::string_view> fields;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view text(line);
        split_tokens(text.substr(0, colon), tokens);
        if (tokens.size() < 2 || !counting_endpoint(tokens[1])) continue;
        const std::uint32_t* node = ids.find(tokens[1]);
        if (node == nullptr) continue;
        std::string_view rest = text.substr(colon + 1);
        if (!rest.empty() && rest[0] == '\t') rest.remove_prefix(1);
        split_at(rest, '\t', fields);
        if (fields.size() < 6 || fields[4].empty() || fields[5].empty()) continue;
        Coord c;
        if (!parse_double_prefix(fields[4], c.lat) || !parse_double_prefix(fields[5], c.lon)) continue;
        coords[*node] = c;
        any = true;
    }
    check_read(in, ".nodes.geo", path);
    return any;
}

}  // namespace

std::string_view itdk_node_token(std::string_view token) { return token.substr(0, token.find(':')); }

NetworkLoadResult load_caida_itdk(const ItdkConfig& config) {
    io::InputFile nodes_in = open_local_file(config.nodes_path);
    if (!nodes_in.is_open())
        throw std::runtime_error("Cannot open CAIDA ITDK .nodes file: " + utf8_for_message(config.nodes_path));
    io::InputFile links_in = open_local_file(config.links_path);
    if (!links_in.is_open())
        throw std::runtime_error("Cannot open CAIDA ITDK .links file: " + utf8_for_message(config.links_path));

    RouterIds ids;
    std::vector<std::uint8_t> placeholder;  // by node index; grows with the ids
    std::string line;
    std::vector<std::string_view> tokens;
    while (std::getline(nodes_in, line)) {
        if (line.empty() || line[0] == '#') continue;
        split_tokens(line, tokens);
        if (tokens.size() < 2 || tokens[0] != "node") continue;
        const std::string_view id = itdk_node_token(tokens[1]);
        if (id.empty()) continue;
        const std::uint32_t node = ids.intern(id);
        if (config.drop_placeholder_nodes && placeholder_router(tokens)) {
            if (placeholder.size() <= node) placeholder.resize(node + 1, 0);
            placeholder[node] = 1;
        }
    }
    check_read(nodes_in, ".nodes", config.nodes_path);
    nodes_in.close();

    std::vector<NodePair> pairs;
    std::vector<std::uint32_t> routers;
    std::vector<std::uint64_t> listed_in;  // by node index: the last link that listed it
    std::uint64_t link_no = 0;
    std::uint64_t line_no = 0;
    CliqueBudget budget(config);
    while (std::getline(links_in, line)) {
        ++line_no;
        if (line.empty() || line[0] == '#') continue;
        split_tokens(line, tokens);
        if (tokens.size() < 2 || tokens[0] != "link") continue;
        ++link_no;
        routers.clear();
        for (std::size_t i = 2; i < tokens.size(); ++i) {
            const std::string_view id = itdk_node_token(tokens[i]);
            if (!counting_endpoint(id)) continue;
            const std::uint32_t node = ids.intern(id);
            if (node < placeholder.size() && placeholder[node]) continue;
            if (listed_in.size() <= node) listed_in.resize(node + 1, 0);
            if (listed_in[node] == link_no) continue;
            listed_in[node] = link_no;
            routers.push_back(node);
        }
        budget.charge(routers.size(), itdk_node_token(tokens[1]), line_no);
        append_pairs(routers, config.expansion, pairs);
    }
    check_read(links_in, ".links", config.links_path);
    links_in.close();

    const std::uint32_t n = ids.size();
    std::vector<Coord> coords(n);
    bool located = false;
    if (!config.nodes_geo_path.empty()) {
        io::InputFile geo_in = open_local_file(config.nodes_geo_path);
        if (geo_in.is_open()) located = read_geolocation(geo_in, config.nodes_geo_path, ids, coords);
    }
    if (!located) coords.clear();
    return assemble_unit_two_way(n, pairs, std::move(coords));
}

}  // namespace tarvik
