/*
 * Turns the text a run leaves behind into structs: witness record lines, console lines and the
 * rows of the status document. The three parsers take the whole text at once, keep no state
 * between calls and can be used in any order. They report no errors: a damaged witness line is
 * dropped, a console line of another form is kept as plain text, and a missing attribute leaves
 * its field at the default. The helpers in the unnamed namespace do the splitting, number reading
 * and unescaping for them.
 */
#include "tools/checker/dvrcore_check_plugin_records.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace check_plugin {

namespace {

// A closing separator adds no piece and empty text gives none, but two in a row give an empty
// piece: "7,,9" becomes "7", "" and "9".
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, separator)) pieces.push_back(piece);
    return pieces;
}

// The whole text has to be the number: "12x" is refused, though value then already holds 12. A
// number too large for 64 bits is clamped by strtoll and accepted.
bool ParseSigned(const std::string& text, int64_t* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    *value = std::strtoll(text.c_str(), &end, 10);
    return end != nullptr && *end == '\0';
}

bool IsClock(const std::string& line, size_t at) {
    if (line.size() < at + 8) return false;
    for (size_t i = 0; i < 8; ++i) {
        const char c = line[at + i];
        // Groups as (i == 2 || i == 5) ? ... : ..., so places 2 and 5 must be colons and the other
        // six digits. Ranges are not checked: 99:99:99 passes.
        if (i == 2 || i == 5 ? c != ':' : !std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

std::string TrimRight(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The band of each console colour (the core's colours by level / 25).
int BandOfColour(char colour) {
    switch (colour) {
    case '5':
        return 0;
    case '2':
        return 25;
    case '3':
        return 50;
    case '1':
        return 75;
    // The same value ParseConsole gives to output that is no log line; a line in an unknown colour
    // still keeps its name and text.
    default:
        return -2;
    }
}

// One pass from left to right that never looks at replaced text again, so an escaped ampersand
// followed by "lt;" stays "&lt;" and does not shrink further to "<". An unknown entity is copied
// as it stands.
std::string Unescape(const std::string& text) {
    static const std::pair<const char*, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [entity, c] : entities) {
            const std::string_view name(entity);
            if (text.compare(i, name.size(), name) == 0) {
                out.push_back(c);
                i += name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(text[i++]);
    }
    return out;
}

std::map<std::string, std::string> Attributes(const std::string& element) {
    std::map<std::string, std::string> attributes;
    size_t at = 0;
    // Works outwards from each ="; for ID="7" that is at 2, the name runs back to 0, the closing
    // quote is at 5 and the value is the one character at 4. A repeated name keeps its last value.
    while ((at = element.find("=\"", at)) != std::string::npos) {
        size_t nameStart = at;
        while (nameStart > 0 && std::isalnum(static_cast<unsigned char>(element[nameStart - 1])))
            --nameStart;
        const size_t end = element.find('"', at + 2);
        if (end == std::string::npos) break;
        attributes[element.substr(nameStart, at - nameStart)] =
            Unescape(element.substr(at + 2, end - at - 2));
        at = end + 1;
    }
    return attributes;
}

int64_t Integer(const std::map<std::string, std::string>& attributes, const char* name) {
    int64_t value = 0;
    const auto found = attributes.find(name);
    // The answer of ParseSigned is not used: text that begins with a number gives that number, and
    // other text gives 0.
    if (found != attributes.end()) ParseSigned(found->second, &value);
    return value;
}

} // namespace

bool WitnessRecord::Is(const char* r, const char* w) const {
    return role == r && what == w;
}

std::string WitnessRecord::Field(const std::string& key) const {
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

uint64_t WitnessRecord::Number(const std::string& key) const {
    const std::string text = Field(key);
    // Base 0 lets the prefix choose: "0x10" is 16, "10" is 10 and "010" is octal 8.
    return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 0);
}

std::vector<pid_t> WitnessRecord::Threads(const std::string& key) const {
    std::vector<pid_t> threads;
    for (const std::string& piece : Split(Field(key), ',')) {
        int64_t tid = 0;
        if (ParseSigned(piece, &tid)) threads.push_back(static_cast<pid_t>(tid));
    }
    return threads;
}

std::vector<WitnessRecord> ParseWitnessRecords(const std::string& text) {
    std::vector<WitnessRecord> records;
    size_t start = 0;
    // A line counts only once its newline is there, which leaves out a last line cut short. The
    // step to end + 1 also runs after each continue below.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::istringstream words(text.substr(start, end - start));
        WitnessRecord record;
        std::string ns, thread, word;
        int64_t value = 0;
        if (!(words >> ns >> record.role >> record.what >> thread) || !ParseSigned(ns, &record.ns))
            continue;
        if (!ParseSigned(thread, &value)) continue;
        record.thread = static_cast<pid_t>(value);
        while (words >> word) {
            // The first equals sign splits, so a value may hold more of them, but no spaces, since
            // words end there.
            const size_t equals = word.find('=');
            if (equals != std::string::npos)
                record.fields[word.substr(0, equals)] = word.substr(equals + 1);
        }
        record.tasks = record.Threads("tasks");
        records.push_back(std::move(record));
    }
    // Stable, so records with the same time keep the order in which they were written.
    std::stable_sort(records.begin(), records.end(),
                     [](const WitnessRecord& a, const WitnessRecord& b) { return a.ns < b.ns; });
    return records;
}

std::vector<ConsoleLine> ParseConsole(const std::string& raw) {
    std::vector<ConsoleLine> lines;
    for (std::string line : Split(raw, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        ConsoleLine parsed;
        // Coloured: ESC [ 3 c m HH:MM:SS ESC [ 3 6 m space name(6) ESC [ 0 m space text
        static const std::string kName = "\x1b[36m ";
        static const std::string kReset = "\x1b[0m ";
        // The offsets add up: colour 0 to 4, clock 5 to 12, kName 13 to 18, name 19 to 24, kReset
        // 25 to 29, text from 30. The order of the tests matters, because compare throws when its
        // start lies past the end: IsClock proves 13 characters before the compare at 13, and the
        // size test comes before the compare at 25.
        if (line.size() > 5 && line.compare(0, 3, "\x1b[3") == 0 && line[4] == 'm' &&
            IsClock(line, 5) && line.compare(13, kName.size(), kName) == 0 &&
            line.size() >= 19 + 6 + kReset.size() && line.compare(25, kReset.size(), kReset) == 0) {
            parsed.band = BandOfColour(line[3]);
            parsed.name = TrimRight(line.substr(19, 6));
            parsed.text = line.substr(25 + kReset.size());
        } else if (IsClock(line, 0) && line.size() >= 16 && line[8] == ' ' && line[15] == ' ') {
            // Without colours the clock takes 0 to 7, the name 9 to 14 and the text starts at 16,
            // with spaces at 8 and 15.
            parsed.band = -1;
            parsed.name = TrimRight(line.substr(9, 6));
            parsed.text = line.substr(16);
        } else {
            parsed.band = -2; // not a log line: something printed by other means
            parsed.text = line;
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

std::string BandName(int band) {
    switch (band) {
    case 0:
        return "0-24 (detail)";
    case 25:
        return "25-49 (start and stop)";
    case 50:
        return "50-74 (warnings)";
    case 75:
        return "75-100 (failures)";
    case -1:
        return "above 100";
    default:
        return "not a log line";
    }
}

std::vector<StatusRow> ParseStatusRows(const std::string& document) {
    std::vector<StatusRow> rows;
    size_t at = 0;
    // The space after the word keeps longer element names that begin the same way from matching.
    while ((at = document.find("<Plugin ", at)) != std::string::npos) {
        // The element ends at the first '>', so a value has to carry that character escaped.
        const size_t end = document.find('>', at);
        if (end == std::string::npos) break;
        const auto attributes = Attributes(document.substr(at, end - at));
        StatusRow row;
        row.id = Integer(attributes, "ID");
        const auto file = attributes.find("Filename");
        if (file != attributes.end()) row.filename = file->second;
        row.loadTimeMs = Integer(attributes, "LoadTimeMs");
        row.openTimeMs = Integer(attributes, "OpenTimeMs");
        row.openCode = Integer(attributes, "OpenCode");
        row.logLevel = Integer(attributes, "LogLevel");
        row.logLevelDefault = Integer(attributes, "LogLevelDefault");
        rows.push_back(std::move(row));
        at = end;
    }
    return rows;
}

std::string ConsoleName(const std::string& file) {
    const size_t dot = file.rfind('.');
    std::string name = dot == std::string::npos ? file : file.substr(0, dot);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Cut first, then trimmed, to equal the names ParseConsole yields: "MyFilter.v2.so" loses
    // ".so" and becomes "myfilt".
    return TrimRight(name.substr(0, 6));
}

} // namespace check_plugin
