// The temporary install tree of one check, laid out as an installed core:
//   <root>/lib/dvrcore/dvrcore                  a copy of the core (it finds its
//                                               plug-in folders beside its own path)
//   <root>/lib/dvrcore/plugins/<library>        the plug-in under its own file name
//   <root>/lib/dvrcore/plugins/<head witness>   loaded before it ("wobnix")
//   <root>/lib/dvrcore/protected-plugins/<tail witness>   loaded after it
//   <root>/work                                 the core's working directory
// Removed on destruction unless kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/checker/dvrcore_check_plugin_events.h"

namespace check_plugin {

struct WitnessOrders {
    uint64_t headID = 0;
    uint64_t tailID = 0;
    uint64_t shutdownKey = 0;
    std::vector<PlannedEvents> events;
};

class CheckTree {
  public:
    // Throws std::runtime_error when the tree cannot be made.
    CheckTree(const std::string& core, const std::string& witness, const std::string& library,
              bool keep);
    ~CheckTree();
    CheckTree(const CheckTree&) = delete;
    CheckTree& operator=(const CheckTree&) = delete;

    const std::string& Root() const { return root_; }
    std::string InstallDir() const { return root_ + "/lib/dvrcore"; }
    std::string WorkDir() const { return root_ + "/work"; }
    std::string Executable() const { return InstallDir() + "/dvrcore"; }
    // The plug-in's file name, as the core names it in its messages.
    const std::string& PluginFile() const { return pluginFile_; }
    std::string PluginPath() const { return InstallDir() + "/plugins/" + pluginFile_; }

    // Another plug-in beside the one under test, under its own file name in
    // `folder` ("plugins" or "protected-plugins").
    void AddPlugin(const std::string& library, const std::string& folder) const;
    void WriteOrders(const WitnessOrders& orders) const;
    // core.xml with threshold 0 for the core and for each of these identities
    // whose slot has a threshold.
    void WriteCoreDocument(const std::vector<uint64_t>& identities) const;
    void WriteWorkFile(const std::string& name, const std::string& content) const;
    std::string ReadWorkFile(const std::string& name) const; // "" when missing

  private:
    std::string root_;
    std::string pluginFile_;
    bool keep_;
};

} // namespace check_plugin
