#pragma once
// The datasets the library knows how to read or overlay, as a fixed table of text constants. Pure
// description: nothing here opens a file or a network address, and nothing else consults it.
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik {

enum class DatasetKind : std::int32_t { NETWORK = 0, BOUNDARY = 1, HAZARD_OVERLAY = 2, ATTRIBUTE_OVERLAY = 3 };

enum class Domain : std::int32_t {
    GENERIC = 0,
    ADMINISTRATIVE = 1,
    ROAD = 2,
    POWER = 3,
    INTERNET = 4,
    AIR = 5,
    TRANSIT = 6,
    FLOOD = 7,
    WILDFIRE = 8,
    EARTHQUAKE = 9,
    HURRICANE = 10,
    TORNADO = 11,
    DROUGHT = 12,
    MULTI_HAZARD = 13,
};

enum class Geometry : std::int32_t { NONE = 0, POINT = 1, LINE = 2, POLYGON = 3, RASTER = 4 };

// Bit set: a row holds the OR of its flags, usually not a named member.
enum class Temporal : std::uint32_t { NONE = 0, SNAPSHOT = 1, HISTORICAL = 2, ANNUALIZED = 4 };

enum class Coverage : std::int32_t { NONE = 0, US = 1, GLOBAL = 2 };

enum class Access : std::int32_t { FETCHER = 0, BYO = 1, BUNDLED = 2 };

// Bit set, as Temporal.
enum class Feature : std::uint32_t {
    NONE = 0,
    NODE_COORDS = 1,
    EDGE_GEOMETRY = 2,
    CAPACITY = 4,
    LANES = 8,
    SPEED = 16,
    ROAD_CLASS = 32,
    ONEWAY = 64,
    SEVERITY = 128,
    HAZARD_PROB = 256,
};

struct DatasetInfo {
    std::string id;
    std::string name;
    DatasetKind kind = DatasetKind::NETWORK;
    Domain domain = Domain::GENERIC;
    Feature features = Feature::NONE;
    Geometry geometry = Geometry::NONE;
    Temporal temporal = Temporal::NONE;
    Coverage coverage = Coverage::NONE;
    std::string versioning;  // attribute(s), joined with "+", that name one release
    std::string source_url;
    std::string field_docs_url;
    std::string license;
    Access access = Access::BYO;
};

// Twelve new rows on every call, in a fixed order.
std::vector<DatasetInfo> dataset_catalog();

}  // namespace tarvik
