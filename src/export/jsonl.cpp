/*
 * Writes one JSON object per result through io::write_file, serialising each record as it goes, so
 * the batch is never held as one text here. Distances pass through distance_or_null, and the edge
 * reported comes from export_bottleneck, as in the route's GeoJSON. A stream that fails ends the
 * loop early.
 */
#include "export/jsonl.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/io.hpp"
#include "core/write_file.hpp"
#include "export/geojson.hpp"

namespace tarvik {

namespace {

constexpr double kMaxFinite = std::numeric_limits<double>::max();

// Infinite distances are written as null (NaN already is, by the number form).
nlohmann::json distance_or_null(double d) { return d <= kMaxFinite ? nlohmann::json(d) : nlohmann::json(nullptr); }

}  // namespace

void write_fragility_jsonl(const std::vector<FragilityResult>& results,
                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& od_pairs,
                           const std::string& path) {
    io::write_file(path, [&](std::ostream& out) {
        // Starts from the first result at each call, since write_file may run the body again for a
        // new attempt.
        for (std::size_t i = 0; i < results.size(); ++i) {
            const FragilityResult& r = results[i];
            nlohmann::json record = nlohmann::json::object();
            const bool paired = i < od_pairs.size();
            record["source"] = paired ? od_pairs[i].first : 0u;
            record["target"] = paired ? od_pairs[i].second : 0u;
            record["primary_distance"] = distance_or_null(r.primary_distance);
            record["path_length"] = r.primary_path.size();
            // Without a finite distance, or without entries, the four keys below are absent rather
            // than null.
            if (r.primary_distance <= kMaxFinite) {
                if (const EdgeFragility* b = export_bottleneck(r)) {
                    record["bottleneck_source"] = b->source;
                    record["bottleneck_target"] = b->target;
                    // Unlike in the GeoJSON export, a ratio that is not finite keeps its key here,
                    // with null.
                    record["bottleneck_ratio"] = std::abs(b->fragility_ratio) <= kMaxFinite
                                                     ? nlohmann::json(b->fragility_ratio)
                                                     : nlohmann::json(nullptr);
                    record["replacement_distance"] = distance_or_null(b->replacement_distance);
                }
            }
            out << record.dump() << '\n';
            if (!out) return;  // reported by the writer, with the path
        }
    });
}

}  // namespace tarvik
