// Files of the stand-ins' state directories.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zelbo::tolm::tools::standin_common {

// "`what`: " and the text of errno.
std::string Errno(const std::string& what);

// Writes all of `data` to `fd`, across short writes and EINTR. False when a
// write fails or writes nothing.
bool WriteAll(int fd, std::string_view data);

// Reads a state file of text lines whose first line is `magic`, handing each
// later line to `line`, which returns "" or what is wrong with it. A missing
// file is no error (*exists false). Errors name the file: "state <path>: line
// N: <why>" (`not_magic` for a wrong first line), "state <path>: incomplete"
// for an empty file, or the system's error.
bool ReadStateLines(const std::string& path, const std::string& magic, const std::string& not_magic,
                    const std::function<std::string(const std::string& line)>& line, bool* exists, std::string* error);

// Replaces the file at `path` whole: a fresh 0600 file `path`.tmp is written
// and forced to disk, renamed over `path`, then the directory is forced to
// disk. A left-over temporary file or link is removed, never written
// through. False and *error ("state <file>: <why>", "state directory <dir>:
// <why>") when the new contents are not sure to be kept; the old file is
// then whole.
bool ReplaceFile(const std::string& path, std::string_view data, std::string* error);

// The same for `name` in the directory open as `dir_fd`; `dir` is its name
// in errors.
bool ReplaceFileAt(int dir_fd, const std::string& dir, const std::string& name, std::string_view data,
                   std::string* error);

}  // namespace zelbo::tolm::tools::standin_common
