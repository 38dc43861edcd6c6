// Fuzzes both configuration readers: ReadConfiguration on a "product.xml" and a
// "core.xml" written from the input in the working directory, and
// ApplyConfigurationUpdate with the input as the document's text. Neither may
// write the default log-level array; an update that is not a delta changes
// nothing; and whatever an update changed is saved in "core.xml" so that reading
// it back at the next start restores the thresholds of the core and of every
// plug-in.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/xml_document.h"
#include "fuzz_core.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "configuration: %s\n", what);
    std::abort();
}

using Levels = std::array<int8_t, LogLevelArraySize>;

// Plug-ins of the status document: slot 5 with a default of 30, slot 6 with none,
// slot 255 (no entry in the arrays).
constexpr uint64_t kPluginIDs[] = {0x00050000, 0x00060000, 0x00FF0000};
constexpr size_t kPluginSlots[] = {5, 6};

Levels Snapshot(const std::atomic<int8_t>* levels) {
    Levels copy;
    for (size_t i = 0; i < LogLevelArraySize; ++i) copy[i] = levels[i].load();
    return copy;
}

void Restore(std::atomic<int8_t>* levels, const Levels& values) {
    for (size_t i = 0; i < LogLevelArraySize; ++i) levels[i].store(values[i]);
}

Levels initialLevels, initialDefaults;

FuzzCore& PreparedCore() {
    static FuzzCore& core = []() -> FuzzCore& {
        FuzzCore& c = TheFuzzCore();
        for (uint64_t id : kPluginIDs) {
            PLUGININFO plugin;
            plugin.Filename = "plugin" + std::to_string(id >> 16) + ".so";
            plugin.loadResult.systemID = id;
            c.plugins.push_back(std::move(plugin));
        }
        c.levelTable.defaultLogLevels[5].store(30);
        initialLevels = Snapshot(c.levelTable.logLevels);
        initialDefaults = Snapshot(c.levelTable.defaultLogLevels);
        return c;
    }();
    return core;
}

void WriteFile(const char* name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void RemoveFiles() {
    for (const char* name : {"product.xml", "product.xml.bak", "core.xml", "core.xml.bak",
                             "core.xml.pending", "plugins.xml"})
        unlink(name);
}

void Reset(FuzzCore& core) {
    Restore(core.levelTable.logLevels, initialLevels);
    Restore(core.levelTable.defaultLogLevels, initialDefaults);
    core.productName = "halvoScopic";
    core.coreVersion = "1.0.0.0";
    core.throttlingEnabled = true;
    core.DropQueuedEvents();
    RemoveFiles();
}

void CheckDefaultsUntouched(FuzzCore& core) {
    if (Snapshot(core.levelTable.defaultLogLevels) != initialDefaults)
        Fail("the default log-level array was written");
}

// The input holds up to three files, separated by "\0\0": product.xml, core.xml
// and core.xml.bak.
void ReadDocuments(FuzzCore& core, const std::string& text) {
    const char* names[] = {"product.xml", "core.xml", "core.xml.bak"};
    size_t start = 0;
    for (const char* name : names) {
        const size_t end = text.find(std::string("\0\0", 2), start);
        WriteFile(name, text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    core.ReadConfiguration();
    CheckDefaultsUntouched(core);
    core.DropQueuedEvents();
}

bool IsDelta(const std::string& text) {
    XmlDocument document;
    document.Parse(text.c_str());
    const TiXmlElement* root = document.RootElement();
    int delta = 0;
    return root != nullptr && root->QueryIntAttribute("Delta", &delta) == TIXML_SUCCESS &&
           delta == 1;
}

void ApplyUpdate(FuzzCore& core, const std::string& text) {
    const Levels before = Snapshot(core.levelTable.logLevels);
    core.ApplyConfigurationUpdate(text);
    CheckDefaultsUntouched(core);
    core.DropQueuedEvents();
    const Levels after = Snapshot(core.levelTable.logLevels);
    const bool saved = access("core.xml", F_OK) == 0;

    if (!IsDelta(text)) {
        if (after != before || saved) Fail("an update that is no delta changed something");
        return;
    }
    // Rows of one update may undo each other; then the document is saved all the
    // same, since thresholds did change on the way.
    if (after != before && !saved) Fail("an update that changed thresholds did not save them");
    if (!saved) return;
    for (size_t slot = 0; slot < LogLevelArraySize; ++slot) {
        if (after[slot] != before[slot] && (after[slot] < -1 || after[slot] > 100))
            Fail("an update stored a threshold out of range");
    }
    if (access("core.xml.pending", F_OK) == 0 || access("core.xml.bak", F_OK) == 0)
        Fail("a successful save left a companion file");

    // The next start reads the saved document: a cleared threshold comes back
    // as the plug-in's default, every other one as it was, except a value out of
    // range (a start-up default's low eight bits can be one), whose row is skipped.
    Restore(core.levelTable.logLevels, initialLevels);
    core.ReadConfiguration();
    core.DropQueuedEvents();
    const Levels readBack = Snapshot(core.levelTable.logLevels);
    const size_t slots[] = {0, kPluginSlots[0], kPluginSlots[1]};
    for (size_t slot : slots) {
        int8_t expected = after[slot];
        if (after[slot] < -1 || after[slot] > 100) {
            expected = initialLevels[slot];
        } else if (after[slot] == -1 && initialDefaults[slot] != -1) {
            expected = initialDefaults[slot];
        }
        if (readBack[slot] != expected) {
            std::fprintf(stderr, "slot %zu: %d after the update, %d read back, %d expected\n", slot,
                         after[slot], readBack[slot], expected);
            Fail("core.xml does not restore the thresholds");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FuzzCore& core = PreparedCore();
    Reset(core);
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        ApplyUpdate(core, text);
    } else {
        ReadDocuments(core, text);
        // An update on top of what the documents set.
        if (data[0] & 2) {
            RemoveFiles();
            ApplyUpdate(core, text.substr(text.rfind(std::string("\0\0", 2)) == std::string::npos
                                              ? 0
                                              : text.rfind(std::string("\0\0", 2)) + 2));
        }
    }
    Reset(core);
    return 0;
}
