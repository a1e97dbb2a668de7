#pragma once
#include <vector>

namespace tarvik {

struct Coord {
    double lat = 0.0;
    double lon = 0.0;
};

struct Polygon {
    std::vector<Coord> vertices;
};

struct SegmentProjection {
    Coord projected;
    double fraction = 0.0;
    double distance_m = 0.0;
};

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kEarthDiameterM = 12742000.0;

double haversine_meters(Coord a, Coord b);
// Even-odd rule, latitude as y; an explicit closing vertex is ignored; fewer than three vertices
// contain nothing.
bool point_in_polygon(Coord p, const std::vector<Coord>& ring);
// Every polygon that selects nodes passes here first: one NaN or infinite vertex makes the even-odd
// test answer "inside" for points far outside, so an analysis would run on nodes the polygon never
// held. invalid_argument "<fn>: <what> vertex <i> is not finite". Degenerate finite rings pass.
void check_finite_polygon(const char* fn, const char* what, const std::vector<Coord>& ring);
SegmentProjection project_to_segment(Coord p, Coord a, Coord b);

}  // namespace tarvik
