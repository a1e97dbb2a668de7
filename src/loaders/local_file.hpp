#pragma once
// Loaders read only the local regular files their callers name: never a URL, standard input, a
// directory, a device or a pipe (a pipe or /dev/zero would hang a reader or feed it without end).
#include <fstream>
#include <string>
#include <string_view>

namespace tarvik {

// False for the paths a reader library would not take as a local file: empty, "-" (standard
// input) and URLs (http, https, ftp, file; any case).
bool is_local_path(const std::string& path);

// True for an existing regular file named by a local path (symbolic links followed). A path with
// an embedded NUL raises invalid_argument "embedded null byte" (io::check_path): the system call
// would cut it short and reach another file.
bool is_local_regular_file(const std::string& path);

// Binary stream over the file, or a stream that is not open when the path is refused or the
// file cannot be opened; the caller raises its own message. Embedded NUL: as is_local_regular_file.
std::ifstream open_local_file(const std::string& path);

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
// Error messages quote paths and file contents; Python can only show them as valid UTF-8 (an
// invalid byte would leave the exception without its message).
std::string utf8_for_message(std::string_view text);

}  // namespace tarvik
