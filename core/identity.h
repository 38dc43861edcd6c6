// Process identity: the pieces of Init that are useful on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The first value of the "Uid:" line of a /proc status file (the real user ID);
// nothing when the file cannot be read or has no such line.
std::optional<uint32_t> UserFromStatusFile(const std::string& path);
// The same for the text of such a file.
std::optional<uint32_t> UserFromStatusText(const std::string& text);
// How Init reads the parent's status file: UserFromStatusFile, unless a test has
// put a reader of its own in its place.
extern std::optional<uint32_t> (*ReadParentStatusUser)(const std::string& path);

// Whether the descriptor is a local sequenced-packet socket, the only kind of
// parent link there is.
bool IsParentLinkSocket(int descriptor);
