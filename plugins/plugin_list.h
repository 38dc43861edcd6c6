// The plug-in list as other code reads it: the list with the lock that guards
// it. The core keeps the two apart (the list among the members the system
// defines, the lock after them); a function that only reads the list takes them
// as this pair and holds the lock shared while it reads.
#pragma once

#include <shared_mutex>
#include <vector>

#include "plugins/plugin_info.h"

struct PluginListView {
    const std::vector<PLUGININFO>& list;
    std::shared_mutex& lock;
};
