#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>

// XML as the workbook layer meets it: a scanner of tags that finds where elements begin
// and end in a part of many megabytes without building anything, attributes read in
// place, entities, and the checks of small parts.
namespace Xml {

struct Tag {
    enum Kind { Start, End, Empty, Other };
    Kind kind = Other;
    qint64 offset = 0; // of "<"
    QByteArrayView bytes;
    QByteArrayView qname;
    QByteArrayView localName() const {
        const qsizetype colon = qname.indexOf(':');
        return colon < 0 ? qname : qname.sliced(colon + 1);
    }
    QByteArrayView prefix() const {
        const qsizetype colon = qname.indexOf(':');
        return colon < 0 ? QByteArrayView() : qname.first(colon);
    }
};

struct Attr {
    QByteArrayView name;
    QByteArrayView value; // raw, entities not decoded
    qsizetype spanStart;  // from the blank before the name ...
    qsizetype spanEnd;    // ... to after the closing quote (offsets in the tag)
    qsizetype valueStart;
};

inline bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Calls fn for each attribute of a start or empty tag; fn returns false to stop.
template <typename Fn> void forEachAttr(const Tag &tag, Fn fn) {
    const QByteArrayView b = tag.bytes;
    qsizetype i = 1 + tag.qname.size();
    const qsizetype n = b.size();
    while (i < n) {
        const qsizetype spanStart = i;
        while (i < n && isBlank(b[i]))
            ++i;
        if (i >= n || b[i] == '/' || b[i] == '>')
            return;
        const qsizetype nameStart = i;
        while (i < n && b[i] != '=' && !isBlank(b[i]))
            ++i;
        const QByteArrayView name = b.sliced(nameStart, i - nameStart);
        while (i < n && isBlank(b[i]))
            ++i;
        if (i >= n || b[i] != '=')
            return;
        ++i;
        while (i < n && isBlank(b[i]))
            ++i;
        if (i >= n || (b[i] != '"' && b[i] != '\''))
            return;
        const char quote = b[i];
        const qsizetype valueStart = ++i;
        while (i < n && b[i] != quote)
            ++i;
        if (i >= n)
            return;
        const Attr a{name, b.sliced(valueStart, i - valueStart), spanStart, i + 1, valueStart};
        ++i;
        if (!fn(a))
            return;
    }
}

// The raw value of the attribute name (*found tells whether the tag has it).
QByteArrayView attrValue(const Tag &tag, QByteArrayView name, bool *found = nullptr);

// Finds the tags of an XML text fed to it piece by piece, with their offsets. Comments,
// CDATA sections and processing instructions are stepped over; a ">" inside a quoted
// attribute value does not end a tag.
class Scanner {
public:
    std::function<bool(const Tag &)> onTag;
    std::function<void(QByteArrayView)> onText; // text between tags, while wantText
    bool wantText = false;

    bool feed(const char *data, qint64 n);
    // True when the text ended outside any tag.
    bool finish() const { return m_pending.trimmed().isEmpty() && !m_failed; }
    bool failed() const { return m_failed; }

private:
    bool process(QByteArrayView data, qint64 base);
    void keep(QByteArrayView data, qint64 base, qsizetype from);

    QByteArray m_pending;
    qint64 m_offset = 0; // offset of the first byte of m_pending (or of the next piece)
    bool m_failed = false;
};

// Decodes the entities of XML text (the five named ones and character references).
QString decodeEntities(QByteArrayView raw);
// XML text (or an attribute value) with &, <, >, " written as entities.
void appendText(QByteArray &out, const QString &text);
QByteArray escaped(const QString &text);
// Whether bytes are well-formed XML.
bool wellFormed(const QByteArray &bytes, QString *why);
// Inserts text before the end tag of the root element (named local) of a small part;
// elements in the insert written with "%p" get the root's prefix.
bool insertBeforeEnd(QByteArray *part, QByteArrayView local, QByteArray insert);

} // namespace Xml
