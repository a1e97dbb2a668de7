#pragma once
// Edge list from delimited text: one edge per line (source name, target name, weight), columns
// found by header names or by position. Names are numbered 0, 1, ... by first appearance.
#include <memory>
#include <string>

#include "core/graph.hpp"

namespace tarvik {

struct CSVConfig {
    std::string path;
    char delimiter = ',';
    bool has_header = true;
    std::string source_col = "source";
    std::string target_col = "target";
    std::string weight_col = "weight";
    bool bidirectional = false;  // also add the reverse of every edge
};

// Lines end at '\n' (a '\r' stays in the last field); fields are cut at the delimiter (a trailing
// delimiter starts no field), trimmed of spaces only, never quoted. Lines with too few fields are
// skipped. Weights convert as std::stod does under the C locale:
// invalid_argument / out_of_range "stod". Other errors are
// runtime_error: "Cannot open CSV file: <path>", "Empty CSV file",
// "Source column not found: <name>" (and Target, Weight).
std::unique_ptr<ArrayGraph> load_csv_graph(const CSVConfig& config);

}  // namespace tarvik
