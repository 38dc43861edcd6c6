/*
 * Files each failure and warning under a rule of the guide and writes one JSON record per rule.
 * Findings carry no rule number: RuleOf recognises them by pieces of their text, so the wording
 * used where findings are made and the parts in Rules() must change together. RenderJson first
 * sorts all findings into verdicts, one per rule and one more for texts that match nothing, and
 * then writes them in table order. Strings that come from outside the table go through Quote.
 */
#include "tools/checker/dvrcore_check_plugin_json.h"

#include <cstdio>
#include <vector>

namespace check_plugin {

namespace {

struct Rule {
    const char* id;
    bool needsRun;                  // only the core's run can show it kept
    std::vector<const char*> parts; // a finding whose text holds one of these is this rule's
    bool withInstalled = false;     // only --with-installed checks it: listed then alone
};

// Every rule the checker holds a plug-in to, in the order of the guide's
// checklist; a finding belongs to the first rule with a matching part.
const std::vector<Rule>& Rules() {
    // Built on the first call and constant afterwards, so a position in the table stays valid and
    // can serve as the index of its verdict. Order counts: "with the installed plug-ins the core
    // refuses it: " also contains the part "the core refuses it: " of a later rule.
    static const std::vector<Rule> rules = {
        // Before "accepted": these findings quote a refusal too.
        {"identity-unique",
         true,
         {"with the installed plug-ins the core refuses it: ", "with it the core refuses the "
                                                               "installed "},
         true},
        {"slot-unique", true, {"it shares slot "}, true},
        {"so-name", false, {"the core loads only files whose names end in .so"}},
        {"load-returns",
         false,
         {"opening the library and calling its Load did not return",
          "the library crashed the checker's dry run"}},
        {"load-leaves-nothing-running", false, {"Load left "}},
        {"full-records", false, {"during Load it sent ", "it sent events with providerID "}},
        {"accepted", true, {"the core refuses it: ", "the core did not load it"}},
        {"own-slot", true, {"its slot index is "}},
        {"slot-shift", false, {"its systemID ", "it sent the parent packets with target "}},
        {"special-identity",
         false,
         {"identity 0x60000 is special", "identity 0x470000 is special"}},
        {"delivery-asked-for", false, {"it asks for ", "its mask of "}},
        {"entries-return",
         true,
         {"it crashed in its ", "the core did not finish starting",
          "the core did not get to closing the plug-ins", "its Close did not return"}},
        {"quick-calls", true, {"its longest ", "a Read of a direct delivery"}},
        {"threads-end",
         true,
         {", had not ended ", ", still ran when the core closed its library",
          "the core had not finished unloading"}},
        {"payloads-given-back", true, {"it kept "}},
        {"packets-for-the-parent", true, {" packet(s) for the parent "}},
        {"release-exactly-once",
         true,
         {" a second time (the core answered", " that it never kept "}},
        {"no-calls-after-unload", true, {"it called its event entry "}},
        {"open-result", true, {"its Open returned "}},
        {"core-reports", true, {"the core reported: "}},
        {"core-ends", true, {"the core ended by signal ", "the core exited with status "}},
    };
    return rules;
}

// Bytes that are not UTF-8 (the plug-in's own text may hold anything) become
// U+FFFD; control characters are escaped.
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        // Where char is signed, a byte above 0x7F would be negative and pass for a control
        // character below; the cast keeps the ranges right.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // The first byte tells how long the sequence should be. Bytes from 0x80 to 0xC1 get 0:
            // they are continuation bytes, or could only begin an overlong form of two bytes.
            const size_t length = c >= 0xF0 && c <= 0xF4   ? 4
                                  : c >= 0xE0              ? 3
                                  : c >= 0xC2 && c <= 0xDF ? 2
                                                           : 0;
            // A sequence cut off by the end of the text is invalid from the start, which also
            // keeps the loop from reading past the end.
            bool valid = length > 0 && i + length <= text.size();
            // The mask drops the length bits of the first byte, and each further byte adds six
            // bits. For 0xC3 0xA9 the code starts at 3 and becomes (3 << 6) | 0x29 = 0xE9.
            uint32_t code = length == 4 ? c & 0x07u : length == 3 ? c & 0x0Fu : c & 0x1Fu;
            for (size_t k = 1; valid && k < length; ++k) {
                const unsigned char next = static_cast<unsigned char>(text[i + k]);
                valid = (next & 0xC0) == 0x80;
                code = (code << 6) | (next & 0x3Fu);
            }
            // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
            valid = valid &&
                    !(length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) &&
                    !(length == 4 && (code < 0x10000 || code > 0x10FFFF));
            if (valid) {
                out.append(text, i, length);
                i += length;
            } else {
                // Only one byte is skipped, so the next is judged afresh: 0xE2 followed by "A" at
                // the end of the text gives one replacement and keeps the "A".
                out += "\\ufffd";
                ++i;
            }
        }
    }
    return out + "\"";
}

struct RuleVerdict {
    std::vector<std::string> failures;
    std::vector<std::string> warnings;
};

std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

// Returns the position of the first rule with a part found anywhere in the text. The position
// after the last rule stands for no match, and RenderJson keeps a verdict ready for it.
size_t RuleOf(const std::string& finding) {
    const std::vector<Rule>& rules = Rules();
    for (size_t i = 0; i < rules.size(); ++i)
        for (const char* part : rules[i].parts)
            if (finding.find(part) != std::string::npos) return i;
    return rules.size(); // "other"
}

} // namespace

std::string RenderJson(const ReportHeading& heading, const Findings& findings) {
    const std::vector<Rule>& rules = Rules();
    // The extra element collects what RuleOf could not place, so a finding with new wording is
    // still shown.
    std::vector<RuleVerdict> verdicts(rules.size() + 1);
    for (const std::string& failure : findings.failures)
        verdicts[RuleOf(failure)].failures.push_back(failure);
    for (const std::string& warning : findings.warnings)
        verdicts[RuleOf(warning)].warnings.push_back(warning);

    // Only failures decide the overall result; a check with nothing but warnings passes.
    std::string out = "{\n  \"checker\": " + Quote(heading.version) +
                      ",\n  \"library\": " + Quote(heading.library) +
                      ",\n  \"core\": " + Quote(heading.core) +
                      ",\n  \"result\": " + (findings.failures.empty() ? "\"pass\"" : "\"fail\"") +
                      ",\n  \"rules\": [";
    // The comma cannot depend on i being 0, because the first two rules are skipped when the
    // installed plug-ins were not checked and "so-name" then opens the list.
    bool first = true;
    for (size_t i = 0; i <= rules.size(); ++i) {
        const RuleVerdict& verdict = verdicts[i];
        const bool other = i == rules.size();
        // The "other" record comes last and is written only when it holds something, so leaving
        // the loop here loses no rule.
        if (other && verdict.failures.empty() && verdict.warnings.empty()) break;
        if (!other && rules[i].withInstalled && !findings.checkedWithInstalled) continue;
        // A finding outranks the missing run: a rule that needs the core is "not-checked" only
        // when nothing was filed under it. With no run and no findings, "accepted" is
        // "not-checked" while "full-records" still passes.
        std::string result = !verdict.failures.empty()            ? "fail"
                             : !verdict.warnings.empty()          ? "warn"
                             : !findings.ran && rules[i].needsRun ? "not-checked"
                                                                  : "pass";
        // Failures come before warnings, joined with "; " into a single string, not an array.
        std::vector<std::string> detail = verdict.failures;
        detail.insert(detail.end(), verdict.warnings.begin(), verdict.warnings.end());
        out += std::string(first ? "" : ",") +
               "\n    {\"id\": " + Quote(other ? "other" : rules[i].id) +
               ", \"verdict\": " + Quote(result) + ", \"detail\": " + Quote(Joined(detail)) + "}";
        first = false;
    }
    return out + "\n  ]\n}\n";
}

} // namespace check_plugin
