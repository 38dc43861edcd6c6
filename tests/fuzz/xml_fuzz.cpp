// Fuzzes the core's XML reader with its nesting limit: parsing from a string,
// loading a file with its backup, and saving safely. A document that loads never
// holds a node deeper than the limit; one nested too deeply keeps exactly the nodes
// TinyXML builds before the limit; a text with too few tags to be that deep is
// never refused as too deep and parses exactly as plain TinyXML parses it; a load
// that succeeds leaves no backup behind and one that falls back puts the backup in
// the file's place; a safe save writes exactly the printed document and leaves no
// companion file. Writes "fuzz.xml", "saved.xml" and their companions in the
// working directory.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/safe_xml.h"
#include "config/xml_document.h"
#include "config/xml_nesting.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "xml: %s\n", what);
    std::abort();
}

// Depth of the deepest node other than text (text may sit inside an element at the
// limit), the root element at 1; without recursion.
int Depth(const TiXmlDocument& document) {
    int deepest = 0;
    std::vector<std::pair<const TiXmlNode*, int>> stack;
    for (const TiXmlNode* child = document.FirstChild(); child; child = child->NextSibling())
        stack.emplace_back(child, 1);
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (node->ToText() == nullptr) deepest = std::max(deepest, depth);
        for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
            stack.emplace_back(child, depth + 1);
    }
    return deepest;
}

std::string Printed(const TiXmlDocument& document) {
    TiXmlPrinter printer;
    document.Accept(&printer);
    return printer.Str();
}

// A document needs more than the limit of '<' to be nested too deeply.
bool CannotBeTooDeep(const std::string& text) {
    return std::count(text.begin(), text.end(), '<') <= XmlMaxParseDepth;
}

void CheckLoaded(const XmlDocument& document, const std::string& text) {
    // Also the part kept of a document nested too deeply.
    if (Depth(document) > XmlMaxParseDepth) Fail("a document holds a node deeper than the limit");
    if (document.Error() && document.ErrorId() == XmlErrorNestedTooDeeply) {
        if (CannotBeTooDeep(text)) Fail("a shallow text was refused as nested too deeply");
        if (std::string(document.ErrorDesc()) != XmlNestedTooDeeplyText)
            Fail("nesting error without its text");
    }
}

// TinyXML's tree of the padded text without a limit, cut where a parser with the
// limit stops: from the first node deeper than the limit on, in document order
// (that node, its later siblings and the later siblings of each ancestor). Cut
// in place: a copied tree loses the bytes after a NUL in a text.
std::string PrunedParse(const std::vector<char>& padded) {
    TiXmlDocument document;
    document.Parse(padded.data());
    std::vector<std::pair<TiXmlNode*, int>> stack;
    for (TiXmlNode* child = document.LastChild(); child; child = child->PreviousSibling())
        stack.emplace_back(child, 1);
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        const TiXmlText* asText = node->ToText();
        if (depth > XmlMaxParseDepth && (asText == nullptr || asText->CDATA())) {
            TiXmlNode* parent = node->Parent();
            while (node->NextSibling()) parent->RemoveChild(node->NextSibling());
            parent->RemoveChild(node);
            for (TiXmlNode* ancestor = parent; ancestor != &document;
                 ancestor = ancestor->Parent()) {
                while (ancestor->NextSibling())
                    ancestor->Parent()->RemoveChild(ancestor->NextSibling());
            }
            break;
        }
        for (TiXmlNode* child = node->LastChild(); child; child = child->PreviousSibling())
            stack.emplace_back(child, depth + 1);
    }
    return Printed(document);
}

// TinyXML's recursive parser may take a text this deep without a limit.
constexpr long kUnlimitedParseTags = 2000;

void ParseFromString(const std::string& text) {
    XmlDocument document;
    document.Parse(text.c_str());
    CheckLoaded(document, text);
    std::vector<char> padded(text.c_str(), text.c_str() + std::strlen(text.c_str()));
    padded.resize(padded.size() + XmlNestingPadding, '\0');
    if (document.ErrorId() == XmlErrorNestedTooDeeply &&
        std::count(text.begin(), text.end(), '<') <= kUnlimitedParseTags &&
        Printed(document) != PrunedParse(padded))
        Fail("a document nested too deeply did not keep the nodes before the limit");
    if (!CannotBeTooDeep(text)) return;
    // Shallow enough for TinyXML's recursive parser: the limit must change nothing.
    TiXmlDocument plain;
    plain.Parse(padded.data());
    if (plain.Error() != document.Error()) Fail("the nesting check changed the parse result");
    if (!plain.Error() && Printed(plain) != Printed(document))
        Fail("the nesting check changed the parsed document");
}

void WriteFile(const char* name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ReadFile(const char* name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool Exists(const char* name) {
    return access(name, F_OK) == 0;
}

bool LoadsAlone(const char* name) {
    XmlDocument document;
    return document.LoadFile(name);
}

void LoadWithBackup(const std::string& text) {
    // "fuzz.xml" before the first "\0\0", its backup after it (if there is one).
    const size_t split = text.find(std::string("\0\0", 2));
    const std::string file = text.substr(0, split);
    unlink("fuzz.xml.bak");
    WriteFile("fuzz.xml", file);
    const bool withBackup = split != std::string::npos;
    const std::string backup = withBackup ? text.substr(split + 2) : "";
    if (withBackup) WriteFile("fuzz.xml.bak", backup);

    // What each file does on its own, judged from copies.
    WriteFile("alone.xml", file);
    const bool fileLoads = LoadsAlone("alone.xml");
    WriteFile("alone.xml", backup);
    const bool backupLoads = withBackup && LoadsAlone("alone.xml");

    XmlDocument document;
    const bool loaded = LoadFileWithBackup(document, "fuzz.xml");
    // When the file does not load, the document holds the backup's result.
    CheckLoaded(document, fileLoads ? file : backup);
    if (loaded != (fileLoads || backupLoads)) Fail("LoadFileWithBackup disagrees with the files");
    if (fileLoads) {
        if (Exists("fuzz.xml.bak")) Fail("a stale backup survived a good load");
        if (ReadFile("fuzz.xml") != file) Fail("a good file was changed by loading it");
    } else if (backupLoads) {
        if (Exists("fuzz.xml.bak")) Fail("the backup was not put in the file's place");
        if (ReadFile("fuzz.xml") != backup) Fail("the file does not hold the backup's content");
    }
}

void SaveAndLoad(const std::string& text) {
    XmlDocument document;
    document.Parse(text.c_str());
    if (document.Error()) return;
    if (!SaveFileSafely(document, "saved.xml")) Fail("saving a parsed document failed");
    if (Exists("saved.xml.pending") || Exists("saved.xml.bak"))
        Fail("a successful save left a companion file");
    // The file holds exactly the printed document. (Whether it loads again is
    // TinyXML's printer's business: it writes a declaration's values, for one,
    // without escaping them. The core saves only documents it built itself.)
    if (ReadFile("saved.xml") != Printed(document)) Fail("the saved file is not the document");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        ParseFromString(text);
        break;
    case 1:
        LoadWithBackup(text);
        break;
    default:
        SaveAndLoad(text);
        break;
    }
    return 0;
}
