// The nesting check. It walks the text the way TinyXML's parser does, node for
// node, but with a loop and a stack of open elements instead of recursion. Leaf
// nodes (text, CDATA, comments, declarations, unknown tags) and attributes are
// read with TinyXML's own node parsers, which do not recurse, so the check steps
// over exactly the bytes the parser will: a '<' hidden inside a quoted value, a
// comment, or a multi-byte UTF-8 character the parser swallows whole, opens
// nothing here either. Only the element structure is walked by this file.
#include "config/xml_nesting.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace {

enum class NodeKind { Declaration, Comment, CData, Unknown, Element };

// The attribute names of one start tag, to find a repeated one: a short list
// searched in place (tags have a few attributes), a hash set once it grows long.
class AttributeNames {
  public:
    void Clear() {
        list.clear();
        set.clear();
    }
    // False when the name was there already.
    bool Insert(const std::string& name) {
        if (set.empty()) {
            for (const std::string& known : list) {
                if (known == name) return false;
            }
            if (list.size() < ListLimit) {
                list.push_back(name);
                return true;
            }
            set.insert(list.begin(), list.end());
        }
        return set.insert(name).second;
    }

  private:
    static constexpr size_t ListLimit = 16;
    std::vector<std::string> list;
    std::unordered_set<std::string> set;
};

// Scratch space reused from tag to tag, so that reading a tag allocates nothing
// once the first tags have been read.
struct TagScratch {
    std::string name;
    AttributeNames seen;
    TiXmlAttribute attribute;
};

// Derives from TiXmlBase only to reach the parser's own character helpers; it is
// never instantiated.
class NestingCheck : public TiXmlBase {
  public:
    static XmlNestingCrossing FindCrossing(const char* start, TiXmlEncoding encoding, int limit);

  private:
    static NodeKind Classify(const char* p, TiXmlEncoding encoding);
    enum class StartTag { Failed, Empty, Open };
    static StartTag ReadStartTag(const char*& p, TiXmlEncoding encoding, std::string& endTag,
                                 TagScratch& scratch);
    static const char* ReadLeaf(NodeKind kind, const char* p, TiXmlEncoding& encoding,
                                bool documentLevel);
};

// What TinyXML's node identification makes of a '<' at p.
NodeKind NestingCheck::Classify(const char* p, TiXmlEncoding encoding) {
    if (StringEqual(p, "<?xml", true, encoding)) return NodeKind::Declaration;
    if (StringEqual(p, "<!--", false, encoding)) return NodeKind::Comment;
    if (StringEqual(p, "<![CDATA[", false, encoding)) return NodeKind::CData;
    if (StringEqual(p, "<!", false, encoding)) return NodeKind::Unknown;
    if (IsAlpha(static_cast<unsigned char>(p[1]), encoding) || p[1] == '_') {
        return NodeKind::Element;
    }
    return NodeKind::Unknown;
}

// An element's start tag, from its '<' to its '>' or "/>", as TinyXML's element
// parser reads it. On Open, `endTag` is how the end tag the parser will require
// begins; white space and '>' follow.
NestingCheck::StartTag NestingCheck::ReadStartTag(const char*& p, TiXmlEncoding encoding,
                                                  std::string& endTag, TagScratch& scratch) {
    p = SkipWhiteSpace(p + 1, encoding);
    p = ReadName(p, &scratch.name, encoding);
    if (p == nullptr || *p == '\0') return StartTag::Failed;

    // A repeated attribute ends the parse.
    scratch.seen.Clear();
    while (p != nullptr && *p != '\0') {
        p = SkipWhiteSpace(p, encoding);
        if (p == nullptr || *p == '\0') return StartTag::Failed;
        if (*p == '/') {
            ++p;
            if (*p != '>') return StartTag::Failed;
            ++p;
            return StartTag::Empty;
        }
        if (*p == '>') {
            ++p;
            endTag = "</" + scratch.name;
            return StartTag::Open;
        }
        // The parser sets the name and the value afresh on every call.
        p = scratch.attribute.Parse(p, nullptr, encoding);
        if (p == nullptr || *p == '\0') return StartTag::Failed;
        if (!scratch.seen.Insert(scratch.attribute.NameTStr())) return StartTag::Failed;
    }
    return StartTag::Failed;
}

// Reads one leaf node with TinyXML's own parser for it; null where that parser
// fails. A declaration at document level settles an encoding still unknown, as
// the document parser does.
const char* NestingCheck::ReadLeaf(NodeKind kind, const char* p, TiXmlEncoding& encoding,
                                   bool documentLevel) {
    switch (kind) {
    case NodeKind::Declaration: {
        TiXmlDeclaration declaration;
        p = declaration.Parse(p, nullptr, encoding);
        if (documentLevel && encoding == TIXML_ENCODING_UNKNOWN) {
            const char* named = declaration.Encoding();
            if (*named == '\0' || StringEqual(named, "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
                StringEqual(named, "UTF8", true, TIXML_ENCODING_UNKNOWN)) {
                encoding = TIXML_ENCODING_UTF8;
            } else {
                encoding = TIXML_ENCODING_LEGACY;
            }
        }
        return p;
    }
    case NodeKind::Comment: {
        TiXmlComment comment;
        return comment.Parse(p, nullptr, encoding);
    }
    case NodeKind::CData: {
        TiXmlText text("");
        text.SetCDATA(true);
        return text.Parse(p, nullptr, encoding);
    }
    case NodeKind::Unknown: {
        TiXmlUnknown unknown;
        return unknown.Parse(p, nullptr, encoding);
    }
    case NodeKind::Element: // walked by the caller
        break;
    }
    return nullptr;
}

XmlNestingCrossing NestingCheck::FindCrossing(const char* start, TiXmlEncoding encoding,
                                              int limit) {
    XmlNestingCrossing crossing;
    const char* p = start;
    if (p == nullptr || *p == '\0') return crossing;
    if (encoding == TIXML_ENCODING_UNKNOWN) {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        if (u[0] == 0xefU && u[1] == 0xbbU && u[2] == 0xbfU) encoding = TIXML_ENCODING_UTF8;
    }

    // End tags of the open elements; the innermost is last, and its depth is
    // the stack's size.
    std::vector<std::string> open;
    TagScratch scratch;
    // Where the text node after the last node would start if white space were
    // kept (TinyXML starts text there when it does not condense white space).
    const char* withWhiteSpace = p;
    p = SkipWhiteSpace(p, encoding);
    while (p != nullptr && *p != '\0') {
        const bool documentLevel = open.empty();
        if (*p != '<') {
            // Text ends the document's node list; inside an element it is a
            // text node, which may sit at any depth.
            if (documentLevel) return crossing;
            TiXmlText text("");
            p = text.Parse(IsWhiteSpaceCondensed() ? p : withWhiteSpace, nullptr, encoding);
        } else if (!documentLevel && StringEqual(p, "</", false, encoding)) {
            if (!StringEqual(p, open.back().c_str(), false, encoding)) return crossing;
            p = SkipWhiteSpace(p + open.back().size(), encoding);
            if (p == nullptr || *p != '>') return crossing;
            ++p;
            open.pop_back();
        } else {
            if (static_cast<int>(open.size()) >= limit) {
                crossing.crossed = true;
                crossing.offset = static_cast<size_t>(p - start);
                crossing.openEndTags = std::move(open);
                return crossing;
            }
            const NodeKind kind = Classify(p, encoding);
            if (kind == NodeKind::Element) {
                std::string endTag;
                switch (ReadStartTag(p, encoding, endTag, scratch)) {
                case StartTag::Failed:
                    return crossing;
                case StartTag::Empty:
                    break;
                case StartTag::Open:
                    open.push_back(std::move(endTag));
                    break;
                }
            } else {
                p = ReadLeaf(kind, p, encoding, documentLevel);
            }
        }
        withWhiteSpace = p;
        p = SkipWhiteSpace(p, encoding);
    }
    return crossing;
}

} // namespace

XmlNestingCrossing XmlFindNestingCrossing(const char* text, TiXmlEncoding encoding, int limit) {
    return NestingCheck::FindCrossing(text, encoding, limit);
}
