/*
 * Turns a list of judged plug-ins into one string, either lines for a terminal or a single JSON
 * document. Both reports walk the list once in the order given and share the same helpers for hex
 * numbers, status words, failure texts and notes, so the two forms agree on the facts. Faulty
 * decides which entries are counted at the end, and loadRan decides whether the values reported by
 * Load are shown at all. In JSON, paths, messages and entry names go through JsonString, while
 * numbers and fixed words are appended directly. No state is kept between calls.
 */
#include "tools/inspect/inspect_report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace inspect {

namespace {

// `digits` is a minimum width filled with zeros, not a limit: 0x60000 gives "0x00060000" with 8
// digits and "0x60000" with 1. The longest result, "0x" and 16 digits with the terminator, takes
// 19 of the 24 bytes.
std::string Hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*" PRIX64, digits, value);
    return text;
}

// These words are also the values of "status" in the JSON document, so changing one changes what
// its readers see. The switch has no default, which lets a compiler warn when a new status is not
// handled.
const char* StatusName(Plugin::Status status) {
    switch (status) {
    case Plugin::Status::Loaded:
        return "loaded";
    case Plugin::Status::Refused:
        return "refused";
    case Plugin::Status::Crashed:
        return "crashed";
    case Plugin::Status::Hung:
        return "hung";
    case Plugin::Status::Ended:
        return "ended";
    }
    return "";
}

// What happened when it is not one of the core's refusals.
std::string Failure(const Plugin& plugin, int seconds) {
    // Loaded and Refused end in the default and give an empty string. Both reports therefore test
    // for Refused first, where the core's own message is used, and call this only for the other
    // faulty statuses.
    switch (plugin.status) {
    case Plugin::Status::Crashed: {
        // strsignal may return null on some systems, and adding a null pointer to a std::string is
        // undefined, hence the test below.
        const char* name = strsignal(plugin.signal);
        return "Load crashed with signal " + std::to_string(plugin.signal) + " (" +
               (name != nullptr ? name : "unknown") + "); the core would crash at start-up";
    }
    case Plugin::Status::Hung:
        return "Load did not return within " + std::to_string(seconds) +
               " s; the core would wait for it at start-up";
    case Plugin::Status::Ended:
        return "the process ended during Load without a signal; the core would end at start-up";
    default:
        return std::string();
    }
}

// Remarks of the inspector's own, beside the core's message.
std::string Note(const Plugin& plugin) {
    // The first matching remark wins, so a duplicate identity is explained by the plug-in that
    // holds it already, before the special identities are looked at.
    if (!plugin.sameAs.empty()) return "the identity of " + plugin.sameAs + ", loaded before it";
    // `out` holds only its zero initialisation until Load has returned, so loadRan is tested
    // before systemID is given a meaning.
    if (plugin.status == Plugin::Status::Refused && plugin.loadRan &&
        plugin.out.systemID == DVRCORE_PROVIDER_ID)
        return "0x80000000 is the core's own identity";
    if (plugin.status == Plugin::Status::Loaded && plugin.out.systemID == DVRCORE_FIRST_PLUGIN_ID)
        return "identity 0x60000: placed first in the plug-in list";
    return std::string();
}

// Each name brings its own leading space, so the caller can append the result straight after "
// flags": two set flags give "   flags wantsWorker wantsWrite", no flags give "   flags none".
std::string Flags(const _LoadParmsOut& out) {
    std::string flags;
    if (out.wantsWorker != 0) flags += " wantsWorker";
    if (out.wantsReader != 0) flags += " wantsReader";
    if (out.wantsWrite != 0) flags += " wantsWrite";
    return flags.empty() ? " none" : flags;
}

// Copies one multi-byte character, or replaces one bad byte by '?'. `at` must be inside `text`; it
// moves forward on both paths, which is what ends the loop in JsonString. For E2 82 AC the value
// grows from 0x2 to 0x82 to 0x20AC, and the three bytes are copied unchanged.
void AppendUtf8Checked(std::string& json, const std::string& text, size_t& at) {
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
    }
    // The length stays 0 for a stray continuation byte and for the leads C0, C1 and F5 to FF. The
    // size test must come before the loop, which would otherwise read past the end when a
    // character is cut off.
    bool valid = length != 0 && at + length <= text.size();
    for (size_t i = 1; valid && i < length; ++i) {
        valid = (byte(at + i) & 0xC0u) == 0x80u;
        value = (value << 6) | (byte(at + i) & 0x3Fu);
    }
    // No overlong forms, surrogates or values above U+10FFFF.
    if (valid) {
        // Two-byte overlong forms are already excluded by the lowest lead, C2. ED A0 80 decodes to
        // 0xD800, a surrogate, and is refused here.
        valid = !(length == 3 && value < 0x800) && !(length == 4 && value < 0x10000) &&
                !(value >= 0xD800 && value <= 0xDFFF) && value <= 0x10FFFF;
    }
    // Only the lead is skipped, so decoding starts again at the very next byte: E2 followed by 'A'
    // becomes "?A" and the letter is kept.
    if (!valid) {
        json += '?';
        ++at;
        return;
    }
    json.append(text, at, length);
    at += length;
}

} // namespace

std::string JsonString(const std::string& text) {
    std::string json = "\"";
    // The loop has no step of its own: AppendUtf8Checked moves `at` for bytes from 0x80 up, and
    // the code below moves it by one for the rest.
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            AppendUtf8Checked(json, text, at);
            continue;
        }
        ++at;
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            json += escaped;
        } else {
            json += static_cast<char>(c);
        }
    }
    return json + "\"";
}

std::string TextReport(const std::vector<std::string>& folders, const std::vector<Plugin>& plugins,
                       int seconds) {
    std::string text;
    for (const std::string& folder : folders) text += "folder " + folder + "\n";
    if (plugins.empty()) text += "no plug-ins\n";
    int faulty = 0;
    for (const Plugin& plugin : plugins) {
        // The bool counts as 0 or 1.
        faulty += Faulty(plugin);
        text += std::to_string(plugin.position) + ". " + plugin.path + "\n";
        if (plugin.loadRan) {
            const _LoadParmsOut& out = plugin.out;
            text += "   identity " + Hex(out.systemID, 8) + ", slot " +
                    std::to_string(DVRCORE_SLOT_INDEX(out.systemID)) + ", default level " +
                    std::to_string(out.logLevelDefault) + "\n";
            std::string masks;
            for (int i = 0; i < DVRCORE_SUBSCRIPTION_CLASSES; ++i) {
                // Classes with an empty mask are left out here, whereas the JSON report lists
                // every class.
                if (out.subscriptionMasks[i] == 0) continue;
                masks += std::string(" ") + ClassName(i) + "=" + Hex(out.subscriptionMasks[i], 1);
            }
            text += "   masks" + (masks.empty() ? std::string(" none") : masks) + "\n";
            text += "   flags" + Flags(out) + "\n";
        }
        if (!plugin.entries.empty()) {
            text += "   entries";
            for (const std::string& entry : plugin.entries) text += " " + entry;
            text += "\n";
        }
        for (const std::string& warning : plugin.warnings) text += "   warning: " + warning + "\n";
        if (plugin.status == Plugin::Status::Refused) {
            text += "   refused: " + plugin.message + "\n";
        } else if (Faulty(plugin)) {
            text += "   " + std::string(StatusName(plugin.status)) + ": " +
                    Failure(plugin, seconds) + "\n";
        } else {
            text += "   loaded\n";
        }
        const std::string note = Note(plugin);
        if (!note.empty()) text += "   note: " + note + "\n";
    }
    text += std::to_string(plugins.size()) + " plug-in(s), " + std::to_string(faulty) +
            " would not load\n";
    return text;
}

std::string JsonReport(const std::vector<std::string>& folders, const std::vector<Plugin>& plugins,
                       int seconds) {
    std::string json = "{\"folders\":[";
    for (size_t i = 0; i < folders.size(); ++i) json += (i ? "," : "") + JsonString(folders[i]);
    json += "],\"plugins\":[";
    int faulty = 0;
    for (size_t p = 0; p < plugins.size(); ++p) {
        const Plugin& plugin = plugins[p];
        faulty += Faulty(plugin);
        json += p ? "," : "";
        json += "{\"position\":" + std::to_string(plugin.position);
        json += ",\"path\":" + JsonString(plugin.path);
        json += ",\"file\":" + JsonString(plugin.file);
        json += ",\"status\":\"" + std::string(StatusName(plugin.status)) + "\"";
        // True for every faulty plug-in, not just for status "refused": a crashed one has status
        // "crashed" and refused true. A loaded one gets no "message" key.
        json += ",\"refused\":" + std::string(Faulty(plugin) ? "true" : "false");
        if (plugin.status == Plugin::Status::Refused) {
            json += ",\"message\":" + JsonString(plugin.message);
        } else if (Faulty(plugin)) {
            json += ",\"message\":" + JsonString(Failure(plugin, seconds));
        }
        if (plugin.status == Plugin::Status::Crashed)
            json += ",\"signal\":" + std::to_string(plugin.signal);
        if (!plugin.sameAs.empty()) json += ",\"sameIdentityAs\":" + JsonString(plugin.sameAs);
        const std::string note = Note(plugin);
        if (!note.empty()) json += ",\"note\":" + JsonString(note);
        // When Load did not return, these keys are missing altogether, so a reader cannot take
        // zeros for reported values.
        if (plugin.loadRan) {
            const _LoadParmsOut& out = plugin.out;
            json += ",\"loadResult\":" + std::to_string(plugin.result);
            json += ",\"loadError\":" + std::to_string(out.error);
            json += ",\"identity\":\"" + Hex(out.systemID, 8) + "\"";
            json += ",\"slot\":" + std::to_string(DVRCORE_SLOT_INDEX(out.systemID));
            json += ",\"defaultLevel\":" + std::to_string(out.logLevelDefault);
            json += ",\"masks\":{";
            for (int i = 0; i < DVRCORE_SUBSCRIPTION_CLASSES; ++i) {
                // Masks are written as hex strings, not numbers, because many JSON readers hold
                // numbers as doubles and would lose high bits of a 64-bit value.
                json += std::string(i ? "," : "") + "\"" + ClassName(i) + "\":\"" +
                        Hex(out.subscriptionMasks[i], 1) + "\"";
            }
            json +=
                "},\"flags\":{\"wantsWorker\":" + std::string(out.wantsWorker ? "true" : "false");
            json += ",\"wantsReader\":" + std::string(out.wantsReader ? "true" : "false");
            json += ",\"wantsWrite\":" + std::string(out.wantsWrite ? "true" : "false") + "}";
        }
        // Both arrays are written even when empty, unlike the optional keys above.
        json += ",\"entries\":[";
        for (size_t i = 0; i < plugin.entries.size(); ++i)
            json += (i ? "," : "") + JsonString(plugin.entries[i]);
        json += "],\"warnings\":[";
        for (size_t i = 0; i < plugin.warnings.size(); ++i)
            json += (i ? "," : "") + JsonString(plugin.warnings[i]);
        json += "]}";
    }
    json += "],\"wouldNotLoad\":" + std::to_string(faulty) + "}\n";
    return json;
}

} // namespace inspect
