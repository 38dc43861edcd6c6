// Which files of the plug-in folders are candidates, and the order they load in.
#pragma once

#include <boost/filesystem/path.hpp>
#include <string>
#include <vector>

// A path containing it loads before every other candidate.
inline constexpr char PluginLoadOrderMarker[] = "wobnix";
inline constexpr char PluginExtension[] = ".so";

// Appends the full path of every regular file (links followed) directly inside
// `directory` whose extension is exactly `extension`. A directory that is missing,
// is no directory or cannot be read adds nothing; nothing is reported.
void ScanForPlugins(const boost::filesystem::path& directory, const std::string& extension,
                    std::vector<std::string>& candidates);

// Strict ordering of candidates: marker paths first, then element-wise byte order.
bool PluginPathBefore(const std::string& a, const std::string& b);
// Puts the candidates in that order, splitting each path into its elements once.
void SortPluginPaths(std::vector<std::string>& candidates);

// The part of a file name from its last dot on; empty without a dot and for "."
// and "..".
std::string FileNameExtension(const std::string& fileName);
// The file name without its last extension.
std::string FileNameStem(const std::string& fileName);
