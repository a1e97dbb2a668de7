#pragma once
// Hierarchy file (magic "TACH"): written in version 4; versions 1 to 4 are read. Both readers
// validate the record before returning it, so a loaded hierarchy never lets a query read outside
// its arrays and every shortcut expansion ends (runtime_error "Invalid CH file <path>: ...").
#include <string>

#include "ch/contraction.hpp"

namespace tarvik {

// runtime_error "Cannot open file for writing: <path>", or "Failed to write file: <path>" when a
// write, the flush, the close or the final rename fails; an existing file at `path` is then left
// as it was, but for the targets io::write_file writes in place.
void save_ch(const ContractionResult& ch, const std::string& path);

// Stream reader.
ContractionResult load_ch(const std::string& path);

// Reader over a memory mapping of the whole file; every read is checked against the file size
// ("mmap CH: unexpected EOF"). A file truncated by another process during the read ends the
// process with SIGBUS (see MappedFile).
ContractionResult load_ch_mmap(const std::string& path);

}  // namespace tarvik
