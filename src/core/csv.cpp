#include "core/csv.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/c_numbers.hpp"
#include "core/io.hpp"
#include "core/utf8.hpp"

namespace tarvik {

namespace {

// Lines up to '\n' out of a file read in large blocks; the last line needs no '\n'.
class LineReader {
public:
    LineReader(std::istream& in, const std::string& path) : in_(in), path_(path), buf_(std::size_t{1} << 20) {}

    // Number of the line last returned, counting from 1.
    std::uint64_t line_number() const { return line_number_; }

    bool next(std::string_view& line) {
        if (!read_line(line)) return false;
        // Editors on Windows start UTF-8 files with a byte-order mark; it is not part of the first name.
        if (++line_number_ == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        return true;
    }

private:
    bool read_line(std::string_view& line) {
        for (;;) {
            if (const void* nl = std::memchr(buf_.data() + pos_, '\n', end_ - pos_)) {
                const std::size_t at = static_cast<const char*>(nl) - buf_.data();
                line = std::string_view(buf_.data() + pos_, at - pos_);
                pos_ = at + 1;
                return true;
            }
            if (eof_) {
                if (pos_ == end_) return false;
                line = std::string_view(buf_.data() + pos_, end_ - pos_);
                pos_ = end_;
                return true;
            }
            refill();
        }
    }

    void refill() {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);  // a line longer than the block
        in_.read(buf_.data() + end_, static_cast<std::streamsize>(buf_.size() - end_));
        const std::size_t got = static_cast<std::size_t>(in_.gcount());
        // A read error is not the end of the file: stopping here would build a partial graph.
        if (in_.bad()) throw std::runtime_error("Failed to read CSV file: " + path_);
        end_ += got;
        if (got == 0 || !in_) eof_ = true;
    }

    std::istream& in_;
    const std::string& path_;
    std::vector<char> buf_;
    std::size_t pos_ = 0, end_ = 0;
    std::uint64_t line_number_ = 0;
    bool eof_ = false;
};

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Cut at every delimiter, no quoting; a delimiter ending the line starts no further field.
void split(std::string_view line, char delim, std::vector<std::string_view>& fields) {
    fields.clear();
    if (line.empty()) return;
    std::size_t start = 0;
    for (;;) {
        const std::size_t p = line.find(delim, start);
        if (p == std::string_view::npos) {
            fields.push_back(trim_spaces(line.substr(start)));
            return;
        }
        fields.push_back(trim_spaces(line.substr(start, p - start)));
        start = p + 1;
        if (start == line.size()) return;
    }
}

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class NameIds {
public:
    std::uint32_t id(std::string_view name) {
        if (auto it = ids_.find(name); it != ids_.end()) return it->second;
        if (ids_.size() >= INVALID_NODE - 1) throw std::runtime_error("CSV file has more than 4294967294 node names");
        const auto id = static_cast<std::uint32_t>(ids_.size());
        ids_.emplace(std::string(name), id);
        return id;
    }
    std::uint32_t count() const { return static_cast<std::uint32_t>(ids_.size()); }

private:
    std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> ids_;
};

// The conversion error keeps std::stod's own text ("stod"), which callers match on; the error it
// carries as its cause says which field of which line of which file failed.
template <class Error>
[[noreturn]] void throw_weight_error(std::string_view field, const std::string& path, std::uint64_t line,
                                     const char* problem) {
    constexpr std::size_t kShown = 40;
    std::string shown = valid_utf8(field.substr(0, kShown));
    if (field.size() > kShown) shown += "...";
    try {
        throw std::runtime_error("from_csv: weight '" + shown + "' on line " + std::to_string(line) + " of " +
                                 valid_utf8(path) + " " + problem);
    } catch (...) {
        std::throw_with_nested(Error("stod"));
    }
}

// std::stod's rules and errors, but with '.' as the decimal point whatever the process's locale:
// std::stod follows the locale and would cut "1.5" to 1 under a decimal-comma one.
double parse_weight(std::string_view field, const std::string& path, std::uint64_t line) {
    const std::string text(field);
    char* end = nullptr;
    errno = 0;
    const double value = strtod_c(text.c_str(), &end);
    if (end == text.c_str()) throw_weight_error<std::invalid_argument>(field, path, line, "is not a number");
    if (errno == ERANGE) throw_weight_error<std::out_of_range>(field, path, line, "is out of the range of a double");
    return value;
}

}  // namespace

std::unique_ptr<ArrayGraph> load_csv_graph(const CSVConfig& config) {
    io::InputFile in = io::open_for_reading(config.path, "Cannot open CSV file: " + config.path);
    LineReader lines(in, config.path);
    std::string_view line;
    std::vector<std::string_view> fields;

    long long src_col = 0, tgt_col = 1, w_col = 2;
    if (config.has_header) {
        if (!lines.next(line)) throw std::runtime_error("Empty CSV file");
        src_col = tgt_col = w_col = -1;
        split(line, config.delimiter, fields);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto col = static_cast<long long>(i);
            if (fields[i] == config.source_col) src_col = col;
            else if (fields[i] == config.target_col) tgt_col = col;
            else if (fields[i] == config.weight_col) w_col = col;
        }
        if (src_col < 0) throw std::runtime_error("Source column not found: " + config.source_col);
        if (tgt_col < 0) throw std::runtime_error("Target column not found: " + config.target_col);
        if (w_col < 0) throw std::runtime_error("Weight column not found: " + config.weight_col);
    }
    const auto need = static_cast<std::size_t>(std::max({src_col, tgt_col, w_col}));

    // Edges in file order as three columns; grouped by source at the end with a stable counting
    // pass, which gives the same order as a stable sort of the edge list.
    NameIds names;
    std::vector<std::uint32_t> src, tgt;
    std::vector<double> w;
    while (lines.next(line)) {
        if (line.empty()) continue;
        split(line, config.delimiter, fields);
        if (need >= fields.size()) continue;
        const std::uint32_t s = names.id(fields[static_cast<std::size_t>(src_col)]);
        const std::uint32_t t = names.id(fields[static_cast<std::size_t>(tgt_col)]);
        const double weight = parse_weight(fields[static_cast<std::size_t>(w_col)], config.path, lines.line_number());
        src.push_back(s);
        tgt.push_back(t);
        w.push_back(weight);
        if (config.bidirectional) {
            src.push_back(t);
            tgt.push_back(s);
            w.push_back(weight);
        }
    }
    if (src.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::runtime_error("CSV file has more than 4294967295 edges");

    const std::uint32_t n = names.count();
    std::vector<std::uint32_t> offsets(static_cast<std::size_t>(n) + 1, 0);
    for (std::uint32_t s : src) ++offsets[static_cast<std::size_t>(s) + 1];
    for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    std::vector<std::uint32_t> targets(src.size());
    std::vector<double> weights(src.size());
    for (std::size_t j = 0; j < src.size(); ++j) {
        const std::uint32_t slot = cursor[src[j]]++;
        targets[slot] = tgt[j];
        weights[slot] = w[j];
    }
    return std::make_unique<ArrayGraph>(std::move(offsets), std::move(targets), std::move(weights),
                                        std::vector<Coord>{});
}

}  // namespace tarvik
