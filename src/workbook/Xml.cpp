/*
 * Small XML helpers that work on raw UTF-8 bytes: text escaping for writing, entity decoding, and
 * Scanner, a streaming tag splitter. Scanner reports each tag through onTag and, while wantText is
 * set, the text between tags through onText. It carries an incomplete tag or CDATA start over to
 * the next feed. insertBeforeEnd uses a Scanner to place bytes before the last end tag of a given
 * name, and wellFormed checks a whole part with QXmlStreamReader.
 */
#include "workbook/Xml.h"

#include <QXmlStreamReader>

#include <cstring>

namespace Xml {

// Escapes byte by byte over the UTF-8 form; bytes of multi-byte sequences are never these ASCII
// characters, so they pass unchanged. The apostrophe is left as it is, so "a<b" becomes "a&lt;b".
void appendText(QByteArray &out, const QString &text) {
    const QByteArray utf8 = text.toUtf8();
    for (char ch : utf8) {
        switch (ch) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += ch;
        }
    }
}

// Decodes the entities of XML text (the five named ones and character references).
QString decodeEntities(QByteArrayView raw) {
    const QString s = QString::fromUtf8(raw);
    // With no '&' there is nothing to decode, and the converted text is returned at once.
    if (!s.contains(u'&'))
        return s;
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i) != u'&') {
            out += s.at(i);
            continue;
        }
        const qsizetype semi = s.indexOf(u';', i);
        // Without a ';', the rest of the text is copied as it stands.
        if (semi < 0) {
            out += s.mid(i);
            break;
        }
        // "&#65;" and "&#x41;" both give 'A'; an unknown name or an unparsable number adds
        // nothing, so "&foo;" vanishes.
        const QStringView name = QStringView(s).mid(i + 1, semi - i - 1);
        if (name == u"amp")
            out += u'&';
        else if (name == u"lt")
            out += u'<';
        else if (name == u"gt")
            out += u'>';
        else if (name == u"quot")
            out += u'"';
        else if (name == u"apos")
            out += u'\'';
        else if (name.startsWith(u'#')) {
            bool ok = false;
            const uint code =
                name.startsWith(u"#x") ? name.mid(2).toUInt(&ok, 16) : name.mid(1).toUInt(&ok, 10);
            // Code points above 0x10FFFF are dropped.
            if (ok && code <= 0x10FFFF) {
                const char32_t c = code;
                out += QString::fromUcs4(&c, 1);
            }
        }
        // This moves i to the ';', and the loop's ++i moves past it.
        i = semi;
    }
    return out;
}

QByteArray escaped(const QString &text) {
    QByteArray out;
    appendText(out, text);
    return out;
}

QByteArrayView attrValue(const Tag &tag, QByteArrayView name, bool *found) {
    QByteArrayView value;
    bool seen = false;
    // Returning false stops at the first attribute with the name; when none has it, the result is
    // an empty view with *found false.
    forEachAttr(tag, [&](const Attr &a) {
        if (a.name == name) {
            value = a.value;
            seen = true;
            return false;
        }
        return true;
    });
    if (found)
        *found = seen;
    return value;
}

bool Scanner::feed(const char *data, qint64 n) {
    // With nothing pending, the caller's bytes are scanned in place without a copy, and the views
    // handed to the callbacks point into them.
    if (m_pending.isEmpty())
        return process(QByteArrayView(data, n), m_offset);
    m_pending.append(data, n);
    // Moved out so that keep() can refill m_pending while work is being processed.
    const QByteArray work = std::move(m_pending);
    m_pending.clear();
    return process(work, m_offset);
}

// base is the stream offset of data[0], so Tag::offset counts from the start of the whole stream
// across feeds.
bool Scanner::process(QByteArrayView data, qint64 base) {
    const qsizetype n = data.size();
    qsizetype i = 0;
    while (i < n) {
        const char *lt =
            static_cast<const char *>(std::memchr(data.data() + i, '<', size_t(n - i)));
        // With no further '<', trailing text is kept for the next feed only when it is wanted;
        // otherwise it is dropped and m_offset moves past it.
        if (!lt) {
            if (wantText) {
                keep(data, base, i);
                return true;
            }
            break;
        }
        const qsizetype start = lt - data.data();
        // wantText is read per gap, and onTag may change it between tags.
        if (start > i && wantText && onText)
            onText(data.sliced(i, start - i));
        qsizetype end = -1; // one past the tag
        auto findSeq = [&](const char *seq, qsizetype from) {
            const QByteArrayView rest = data.sliced(from);
            const qsizetype at = rest.indexOf(QByteArrayView(seq));
            return at < 0 ? qsizetype(-1) : from + at + qsizetype(std::strlen(seq));
        };
        const QByteArrayView head = data.sliced(start, std::min<qsizetype>(9, n - start));
        // Fewer than 9 bytes that could still begin "<![CDATA[" are kept, since the section cannot
        // be recognised yet, e.g. a buffer ending in "<![CD".
        if (head.size() < 9 && QByteArrayView("<![CDATA[").startsWith(head)) {
            keep(data, base, start);
            return true;
        }
        Tag tag;
        tag.offset = base + start;
        if (head.startsWith("<!--")) {
            // Comments, CDATA and processing instructions are skipped to their closing sequence,
            // and end stays -1 when it is not in this buffer.
            end = findSeq("-->", start + 4);
        } else if (head.startsWith("<![CDATA[")) {
            end = findSeq("]]>", start + 9);
            // CDATA content goes out raw: end - 3 is where "]]>" begins.
            if (end >= 0 && wantText && onText)
                onText(data.sliced(start + 9, end - 3 - start - 9));
        } else if (head.startsWith("<?")) {
            end = findSeq("?>", start + 2);
        } else {
            // The open quote is tracked so that a '>' inside an attribute value does not end the
            // tag.
            char quote = 0;
            for (qsizetype k = start + 1; k < n; ++k) {
                const char c = data[k];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    end = k + 1;
                    break;
                } else if (c == '<') {
                    // m_failed is set, and feed returns false.
                    m_failed = true; // "<" inside a tag: not XML
                    return false;
                }
            }
            if (end >= 0) {
                tag.bytes = data.sliced(start, end - start);
                const bool closing = tag.bytes.size() > 1 && tag.bytes[1] == '/';
                // "</…" is End and "…/>" is Empty; anything else is Start, while "<!" declarations
                // become Other and are not reported.
                tag.kind = closing ? Tag::End
                           : tag.bytes.size() > 2 && tag.bytes[tag.bytes.size() - 2] == '/'
                               ? Tag::Empty
                               : Tag::Start;
                if (head.startsWith("<!"))
                    tag.kind = Tag::Other;
                // The qualified name runs from after "<" or "</" to the first blank, '/' or '>':
                // "<x:row r=\"1\">" gives "x:row".
                qsizetype q = closing ? 2 : 1;
                const qsizetype q0 = q;
                while (q < tag.bytes.size() && !isBlank(tag.bytes[q]) && tag.bytes[q] != '/' &&
                       tag.bytes[q] != '>')
                    ++q;
                tag.qname = tag.bytes.sliced(q0, q - q0);
            }
        }
        if (end < 0) {
            // The incomplete tag is kept together with its stream offset and finished on the next
            // feed.
            keep(data, base, start);
            return true;
        }
        // onTag returning false stops scanning, and feed returns false.
        if (tag.kind != Tag::Other && onTag && !onTag(tag))
            return false;
        i = end;
    }
    // m_offset is the stream offset of the next byte fed.
    m_offset = base + n;
    return true;
}

void Scanner::keep(QByteArrayView data, qint64 base, qsizetype from) {
    // Copied, since the buffer the view points into may not outlive this call.
    m_pending = data.sliced(from).toByteArray();
    m_offset = base + from;
}

bool insertBeforeEnd(QByteArray *part, QByteArrayView local, QByteArray insert) {
    Scanner scanner;
    qint64 at = -1;
    QByteArray prefix;
    scanner.onTag = [&](const Tag &t) {
        // Each match overwrites at, so the last end tag with that local name wins.
        if (t.kind == Tag::End && t.localName() == local) {
            at = t.offset;
            prefix = t.prefix().toByteArray();
        }
        return true;
    };
    if (!scanner.feed(part->constData(), part->size()) || at < 0)
        return false;
    // "%p" is replaced by the tag's prefix and a colon, or removed when there is none: "<%pcol/>"
    // before "</x:cols>" becomes "<x:col/>".
    insert.replace("%p", prefix.isEmpty() ? QByteArray() : prefix + ':');
    part->insert(at, insert);
    return true;
}

bool wellFormed(const QByteArray &bytes, QString *why) {
    QXmlStreamReader xml(bytes);
    // Every token is read with namespace processing off; only the reader's error decides the
    // result.
    xml.setNamespaceProcessing(false);
    while (!xml.atEnd())
        xml.readNext();
    if (xml.hasError()) {
        *why = xml.errorString();
        return false;
    }
    return true;
}

} // namespace Xml
