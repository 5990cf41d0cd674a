// Looking through a folder for files that nobody is writing any more. Any thread;
// none of these raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Strings.h"

namespace quillop {

// The names (not paths) of the folder's entries, "." and ".." left out; empty when
// the folder cannot be read. An empty folder means the current one.
std::vector<String> ListFolder(const String& folder);

// Removes the regular file at `path` when `abandoned` says so of its first `count`
// bytes (fewer in a shorter file), and only while no process has it open for
// writing through TFileStream: such a writer holds the file against this (an
// exclusive lock on POSIX, its sharing mode on Windows) until it closes it. Links
// are never followed. True when the file was removed.
bool RemoveIdleFileIf(const String& path, size_t count,
                      const std::function<bool(const std::vector<uint8_t>& head)>& abandoned);

}  // namespace quillop
