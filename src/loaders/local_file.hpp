#pragma once
// Loaders read only the local regular files their callers name: never a URL, standard input, a
// directory, a device or a pipe (a pipe or /dev/zero would hang a reader or feed it without end).
#include <string>
#include <string_view>

#include "core/io.hpp"

namespace tarvik {

// False for the paths a reader library would not take as a local file: empty, "-" (standard
// input) and URLs (http, https, ftp, file; any case).
bool is_local_path(const std::string& path);

// Binary stream over the file, or a stream that is not open when the path is not local, names no
// regular file (symbolic links followed) or cannot be opened; the caller raises its own message.
// The type is looked at before anything is opened for reading, and the file read is the one looked
// at; a lease on it is waited for as open() waits (io::open_regular_file). A path
// with an embedded NUL raises invalid_argument "embedded null byte" (io::check_path): the system
// call would cut it short and reach another file.
io::InputFile open_local_file(const std::string& path);

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
// Error messages quote paths and file contents; Python can only show them as valid UTF-8 (an
// invalid byte would leave the exception without its message).
std::string utf8_for_message(std::string_view text);

}  // namespace tarvik
