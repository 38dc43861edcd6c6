// The status document: the core, its plug-ins, the parent and every file that
// failed to load. Saved as "core.xml" (the next start reads its thresholds
// back), as "plugins.xml", and sent to the plug-ins with the product added.
#include "config/status_document.h"
#include "config/xml_text.h"

#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "config/safe_xml.h"
#include "config/xml_document.h"
#include "core/dvrcore.h"
#include "logging/log.h"

namespace {

// Integers are written as signed 32-bit decimals: wider values keep their low
// 32 bits, so the core's provider ID 0x80000000 reads -2147483648.
int Low32(uint64_t value) {
    return static_cast<int>(static_cast<uint32_t>(value));
}

constexpr int OpenCodeLoadFailed = 79;

std::string FileNamePart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// Each element is linked before its attributes are set, so that a failed
// allocation leaves nothing outside the document, which frees it all.
TiXmlElement* AddModule(TiXmlElement* parent, int id, const char* name, const char* version) {
    auto* module = new TiXmlElement("Module");
    parent->LinkEndChild(module);
    module->SetAttribute("ID", id);
    module->SetAttribute("Name", XmlSafeText(name));
    module->SetAttribute("Version", XmlSafeText(version));
    return module;
}

TiXmlElement* AddPlugin(TiXmlElement* parent, int id, const char* filename, int loadTimeMs,
                        int openTimeMs, int openCode, int logLevel, int defaultLogLevel) {
    auto* plugin = new TiXmlElement("Plugin");
    parent->LinkEndChild(plugin);
    plugin->SetAttribute("ID", id);
    plugin->SetAttribute("Filename", XmlSafeText(filename));
    plugin->SetAttribute("Opened", 1);
    plugin->SetAttribute("LoadTimeMs", loadTimeMs);
    plugin->SetAttribute("OpenTimeMs", openTimeMs);
    plugin->SetAttribute("OpenCode", openCode);
    plugin->SetAttribute("LogLevel", logLevel);
    plugin->SetAttribute("LogLevelDefault", defaultLogLevel);
    return plugin;
}

void dvrcore::WriteStatus() {
    try {
        const int coreID = Low32(DVRCORE_PROVIDER_ID);
        XmlDocument document;
        document.LinkEndChild(new TiXmlDeclaration("", "", ""));
        auto* root = new TiXmlElement("Zuvo");
        document.LinkEndChild(root);
        root->SetAttribute("Delta", 0);

        auto* memory = new TiXmlElement("Memory");
        root->LinkEndChild(memory);
        memory->SetAttribute("ID", coreID);
        memory->SetAttribute("Throttling", throttlingEnabled ? 1 : 0);

        auto* modules = new TiXmlElement("Modules");
        root->LinkEndChild(modules);
        TiXmlElement* coreModule = AddModule(modules, coreID, "Core", coreVersion.c_str());
        AddPlugin(coreModule, coreID, FileNamePart(exePath).c_str(), 0, 0, 0,
                  levelTable.Threshold(0), levelTable.Default(0));

        std::string parentFile;
        std::string parentVer;
        {
            std::lock_guard<std::mutex> lock(queue.queueLock);
            parentFile = parentFilename;
            parentVer = parentVersion;
        }
        {
            // Not held while the document is sent: the router takes it too.
            std::shared_lock<std::shared_mutex> lock(pluginListLock);
            uint32_t totalLoadMs = 0; // 32-bit sums, wrapping like the values written
            uint32_t totalOpenMs = 0;
            for (const PLUGININFO& plugin : plugins) {
                totalLoadMs += static_cast<uint32_t>(plugin.loadTimeMs);
                totalOpenMs += static_cast<uint32_t>(plugin.openTimeMs);
                AddPlugin(coreModule, Low32(plugin.systemID()), plugin.Filename.c_str(),
                          Low32(static_cast<uint64_t>(plugin.loadTimeMs)),
                          Low32(static_cast<uint64_t>(plugin.openTimeMs)), plugin.openCode,
                          levelTable.ThresholdOf(plugin.systemID()),
                          levelTable.DefaultOf(plugin.systemID()));
            }
            modules->SetAttribute("TotalLoadTimeMs", static_cast<int>(totalLoadMs));
            modules->SetAttribute("TotalOpenTimeMs", static_cast<int>(totalOpenMs));

            if (!parentVer.empty()) {
                auto* library = new TiXmlElement("Library");
                coreModule->LinkEndChild(library);
                library->SetAttribute("Name", "halvod");
                library->SetAttribute("Filename", XmlSafeText(parentFile));
                library->SetAttribute("Version", XmlSafeText(parentVer));
            }
            // Each failed file gets a number k from 1, shared by its two rows.
            int k = 0;
            for (const auto& [fileName, error] : loadFailures) {
                AddPlugin(coreModule, ++k, fileName.c_str(), 0, 0, OpenCodeLoadFailed, -1, -1);
            }
            k = 0;
            for (const auto& [fileName, error] : loadFailures) {
                AddModule(modules, ++k, fileName.c_str(), error.c_str());
            }
        }

        // Printed once for both files. Failed saves are silent: the document is still sent.
        const std::string text = PrintDocument(document);
        SaveTextSafely(document, "core.xml", text);
        WritePlainFile("plugins.xml", text);

        auto* product = new TiXmlElement("Product");
        root->LinkEndChild(product);
        product->SetAttribute("Family", XmlSafeText(productName));
        product->SetAttribute("Version", XmlSafeText(coreVersion));
        SendDocument(document, EVENT_CONFIG);
    } catch (const std::bad_alloc&) {
        // "core.xml" is never left half-written by the safe save; the next
        // status write tries again.
        CORE_LOG(100, "status document not written: out of memory");
    }
}
