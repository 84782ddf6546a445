/*
 * Reads workbook packages (zip archives of XML parts) with minizip and appends rows to them,
 * streaming large parts instead of loading them whole. Appender::open reads the package's index
 * parts and finds the target sheet. It scans that worksheet once with the tag Scanner to learn row
 * 1's header, the last row and the byte offsets that later edits need. Appender::write then builds
 * a new archive. It copies unchanged entries raw, streams the worksheet through EditStream with
 * rows generated by RowWriter, may add a new sheet or a backup copy, and finally reopens the
 * result to compare it with the source. write depends on the state open leaves in Appender::Data.
 * checkBook separately parses every XML part of a file and counts rows and cells per sheet.
 */
#include "export/XlsxPackage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QIODevice>
#include <QSet>
#include <QXmlStreamReader>

#include <unzip.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

namespace Xlsx {

namespace {

// The most bytes the parts read may unpack to: a small file that unpacks to more (a
// "zip bomb") is refused instead of filling the memory or the disk.
qint64 g_maxUnpacked = kMaxUnpackedBytes;

// Both the transitional and the strict relationships namespace are recognised when scanSheet looks
// for the prefixes bound to relationship ids.
const char kRelNs[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const char kRelNsStrict[] = "http://purl.oclc.org/ooxml/officeDocument/relationships";
// The Type of a new sheet's relationship, unless the workbook's own relations name a type ending
// in "/worksheet".
const char kWorksheetType[] =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
// The content type written in the [Content_Types].xml Override of an added sheet part.
const char kWorksheetContentType[] =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
// The default namespace of an added worksheet when the workbook root's namespace is empty, and the
// namespace RowWriter::check binds its prefix to.
const char kMainNs[] = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Rewritten parts are packed fast: the worksheets this program touches are mostly
// plain rows, which the fastest level packs nearly as small as the default.
constexpr int kLevel = Z_BEST_SPEED;
// 64 KiB: the piece size of every read from, or copy between, archives.
constexpr qint64 kChunk = 1 << 16;

// This is the XML 1.0 Char set. 0xD falls inside the excluded range below 0x20, except for tab and
// line feed; cellText also escapes it explicitly.
bool isXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// True when the seven characters from i read "_x", four hex digits of either case, then "_", as in
// "_x000D_"; a shorter tail gives false.
bool isHexEscape(QStringView s, qsizetype i) {
    if (i + 6 >= s.size() || s.at(i) != u'_' || s.at(i + 1) != u'x' || s.at(i + 6) != u'_')
        return false;
    for (qsizetype k = i + 2; k < i + 6; ++k) {
        const char16_t ch = s.at(k).unicode();
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')))
            return false;
    }
    return true;
}

// Writes unit as "_xHHHH_" with four upper-case hex digits. toUpper also raises the "x", so it is
// lowered again; 0x1F gives "_x001F_".
void appendEscape(QString &out, char16_t unit) {
    out += QStringLiteral("_x%1_")
               .arg(uint(unit), 4, 16, QLatin1Char('0'))
               .toUpper()
               .replace(u'X', u'x');
}

// XML text with &, <, > written as entities.
void appendXmlText(QByteArray &out, const QString &text) {
    // Works on UTF-8 bytes: every escaped character is ASCII, so the bytes of multi-byte
    // characters pass through unchanged. Double quotes are escaped too, which lets xmlAttr reuse
    // this for attribute values.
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
    // Text without "&" needs no decoding and is returned as converted.
    const QString s = QString::fromUtf8(raw);
    if (!s.contains(u'&'))
        return s;
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i) != u'&') {
            out += s.at(i);
            continue;
        }
        // An "&" with no ";" after it is copied, with the rest of the text, unchanged.
        const qsizetype semi = s.indexOf(u';', i);
        if (semi < 0) {
            out += s.mid(i);
            break;
        }
        // The name between "&" and ";". An unknown name is dropped together with its "&...;", and
        // so is a character reference that does not parse or exceeds 0x10FFFF. For example,
        // "&#x41;" gives "A" and "&foo;" gives nothing.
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
            if (ok && code <= 0x10FFFF) {
                const char32_t c = code;
                out += QString::fromUcs4(&c, 1);
            }
        }
        // Resumes at the ";"; the loop's increment steps past it.
        i = semi;
    }
    return out;
}

// ---- the zip archive ----

QString unpackedTooLarge() {
    // The limit is shown in MiB, rounded down by the shift.
    return QStringLiteral("工作簿太大，解压后超过 %1 MB，无法处理").arg(g_maxUnpacked >> 20);
}

// One central-directory entry: its stored name, the position used to return to it directly, and
// its sizes, CRC, flags, date and attributes.
struct EntryInfo {
    QByteArray name; // as stored
    unz64_file_pos pos{};
    unz_file_info64 info{};
};

// One workbook opened for reading; parts are found by name in any letter case (as
// package part names are compared) and unpacked whole or piece by piece.
class Archive {
public:
    // Lists every entry once and indexes its lower-cased name to its place in m_entries. A later
    // duplicate name replaces the earlier one in the index, but both stay in m_entries. Fails on
    // an unreadable directory, on any entry with flag bit 0 (encrypted) set, or on an archive with
    // no entries.
    bool open(const QString &path, QString *error) {
        m_zip = unzOpen64(QFile::encodeName(path).constData());
        if (!m_zip) {
            *error = QStringLiteral("文件不是Excel工作簿(.xlsx)，或已损坏 (no zip archive)");
            return false;
        }
        for (int rc = unzGoToFirstFile(m_zip); rc == UNZ_OK; rc = unzGoToNextFile(m_zip)) {
            EntryInfo e;
            char name[4096];
            if (unzGetCurrentFileInfo64(m_zip, &e.info, name, sizeof name, nullptr, 0, nullptr,
                                        0) != UNZ_OK ||
                unzGetFilePos64(m_zip, &e.pos) != UNZ_OK) {
                *error = QStringLiteral("工作簿已损坏 (damaged zip directory)");
                return false;
            }
            // A name longer than the buffer is cut to the 4095 bytes it could hold.
            e.name = QByteArray(name, int(std::min<uLong>(e.info.size_filename, sizeof name - 1)));
            if (e.info.flag & 1) {
                *error = QStringLiteral("工作簿的内容已加密，无法写入 (encrypted zip entry)");
                return false;
            }
            m_index.insert(QString::fromUtf8(e.name).toLower(), int(m_entries.size()));
            m_entries.append(e);
        }
        if (m_entries.isEmpty()) {
            *error = QStringLiteral("文件不是Excel工作簿(.xlsx) (empty archive)");
            return false;
        }
        return true;
    }
    ~Archive() {
        if (m_zip)
            unzClose(m_zip);
    }

    unzFile handle() const { return m_zip; }
    const QList<EntryInfo> &entries() const { return m_entries; }
    // Returns -1 when no entry has the name in any letter case.
    int find(const QString &name) const { return m_index.value(name.toLower(), -1); }
    // Bytes unpacked so far across all streams of this archive; g_maxUnpacked limits this sum, not
    // each part alone.
    qint64 unpacked() const { return m_unpacked; }

    // Unpacks the entry piece by piece into sink; false on damage, on the size limit
    // (*tooLarge) or when sink returns false.
    bool stream(int index, const std::function<bool(const char *, qint64)> &sink,
                bool *tooLarge = nullptr) {
        // The entry is reached through its saved position, not by walking the directory again.
        const EntryInfo &e = m_entries.at(index);
        if (unzGoToFilePos64(m_zip, &e.pos) != UNZ_OK || unzOpenCurrentFile(m_zip) != UNZ_OK)
            return false;
        std::unique_ptr<char[]> buffer(new char[kChunk]);
        bool ok = true;
        for (;;) {
            // A negative count is a read or inflate error; zero is the end of the entry.
            const int n = unzReadCurrentFile(m_zip, buffer.get(), unsigned(kChunk));
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0)
                break;
            // The total is counted before sink sees the piece, so the piece that crosses the limit
            // is never passed on.
            m_unpacked += n;
            if (m_unpacked > g_maxUnpacked) {
                if (tooLarge)
                    *tooLarge = true;
                ok = false;
                break;
            }
            if (!sink(buffer.get(), n)) {
                ok = false;
                break;
            }
        }
        // Closing checks the CRC of an entry read to its end.
        if (unzCloseCurrentFile(m_zip) != UNZ_OK)
            ok = false;
        return ok;
    }

    // out is cleared first, so after a failure it holds only what came before the failure.
    bool read(int index, QByteArray *out, bool *tooLarge = nullptr) {
        out->clear();
        return stream(
            index,
            [out](const char *data, qint64 n) {
                // Growing past half of INT_MAX bytes is refused; the stream then ends as a sink
                // failure, not with tooLarge.
                if (out->size() + n > std::numeric_limits<int>::max() / 2)
                    return false;
                out->append(data, n);
                return true;
            },
            tooLarge);
    }

private:
    unzFile m_zip = nullptr;
    QList<EntryInfo> m_entries;
    // Maps each lower-cased entry name to its index in m_entries.
    QHash<QString, int> m_index;
    qint64 m_unpacked = 0;
};

// A new archive written entry by entry.
class ZipWriter {
public:
    // An archive that was never closed explicitly is closed here, without a global comment.
    ~ZipWriter() {
        if (m_zip)
            zipClose(m_zip, nullptr);
    }
    bool open(const QString &path) {
        // Opens path as a new archive.
        m_zip = zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
        return m_zip != nullptr;
    }

    // Copies an entry as it is stored: the same packed bytes, CRC and sizes.
    bool copyRaw(unzFile src, const EntryInfo &e) {
        // Opening with raw set (the last argument 1) yields the packed bytes without inflating
        // them. method and level report how the entry was packed, so the new entry declares the
        // same.
        int method = 0, level = 0;
        if (unzGoToFilePos64(src, &e.pos) != UNZ_OK ||
            unzOpenCurrentFile2(src, &method, &level, 1) != UNZ_OK)
            return false;
        bool ok = begin(e.name, &e.info, method, level, true);
        std::unique_ptr<char[]> buffer(new char[kChunk]);
        qint64 copied = 0;
        while (ok) {
            const int n = unzReadCurrentFile(src, buffer.get(), unsigned(kChunk));
            if (n < 0)
                ok = false;
            if (n <= 0)
                break;
            copied += n;
            ok = write(buffer.get(), n);
        }
        unzCloseCurrentFile(src);
        // The copy counts only when exactly the stored packed size came through.
        ok = ok && copied == qint64(e.info.compressed_size);
        errno = 0;
        // A raw entry is closed with the old uncompressed size and CRC, because they cannot be
        // computed from packed bytes. When begin failed, no entry is open and this step is
        // skipped.
        if (m_open &&
            zipCloseFileInZipRaw64(m_zip, e.info.uncompressed_size, e.info.crc) != ZIP_OK) {
            m_errno = errno ? errno : EIO;
            ok = false;
        }
        m_open = false;
        return ok;
    }

    // Starts a packed entry; info (may be null) gives the old entry's date and attributes.
    bool begin(const QByteArray &name, const unz_file_info64 *info, int method = Z_DEFLATED,
               int level = kLevel, bool raw = false) {
        // With info, the old date, attributes and version-made-by carry over, and of the flags
        // only the UTF-8 name bit 0x800. Without info, the entry is dated with the local time now.
        zip_fileinfo zi{};
        uLong madeBy = 0, flag = 0;
        if (info) {
            zi.dosDate = info->dosDate;
            zi.internal_fa = info->internal_fa;
            zi.external_fa = info->external_fa;
            madeBy = info->version;
            flag = info->flag & 0x800; // names in UTF-8
        } else {
            const QDateTime now = QDateTime::currentDateTime();
            zi.tmz_date.tm_year = uInt(now.date().year());
            // tm_mon counts months from 0, as in struct tm.
            zi.tmz_date.tm_mon = uInt(now.date().month() - 1);
            zi.tmz_date.tm_mday = uInt(now.date().day());
            zi.tmz_date.tm_hour = uInt(now.time().hour());
            zi.tmz_date.tm_min = uInt(now.time().minute());
            zi.tmz_date.tm_sec = uInt(now.time().second());
        }
        errno = 0;
        // Negative window bits ask zlib for a raw deflate stream without a header, the form zip
        // entries store; 8 is the memory level.
        m_open = zipOpenNewFileInZip4_64(m_zip, name.constData(), &zi, nullptr, 0, nullptr, 0,
                                         nullptr, method, level, raw ? 1 : 0, -MAX_WBITS, 8,
                                         Z_DEFAULT_STRATEGY, nullptr, 0, madeBy, flag, 0) == ZIP_OK;
        if (!m_open)
            m_errno = errno ? errno : EIO;
        return m_open;
    }
    bool write(const char *data, qint64 n) {
        while (n > 0) {
            // zipWriteInFileInZip takes an unsigned count, so big buffers go in parts of at most 1
            // GiB.
            const unsigned part = unsigned(std::min<qint64>(n, 1 << 30));
            // errno is cleared before each call, so a failure records the system's reason for that
            // call, or EIO when there is none.
            errno = 0;
            if (zipWriteInFileInZip(m_zip, data, part) != ZIP_OK) {
                m_errno = errno ? errno : EIO;
                return false;
            }
            data += part;
            n -= part;
        }
        return true;
    }
    bool end() {
        m_open = false;
        errno = 0;
        if (zipCloseFileInZip(m_zip) == ZIP_OK)
            return true;
        m_errno = errno ? errno : EIO;
        return false;
    }
    // Why the last write failed, from the system.
    QString reason() const {
        return m_errno ? QString::fromLocal8Bit(std::strerror(m_errno)) : QString();
    }
    // Writes a whole entry at once; the first failing step ends it.
    bool put(const QByteArray &name, const unz_file_info64 *info, const QByteArray &bytes) {
        return begin(name, info) && write(bytes.constData(), bytes.size()) && end();
    }
    // m_zip is set to null afterwards, so the destructor does not close it again. An errno
    // recorded before the close is kept over one from the close.
    bool close() {
        errno = 0;
        const bool ok = zipClose(m_zip, nullptr) == ZIP_OK;
        if (!ok && !m_errno)
            m_errno = errno ? errno : EIO;
        m_zip = nullptr;
        return ok;
    }

private:
    zipFile m_zip = nullptr;
    // True between a successful begin and its close; copyRaw uses it to skip closing an entry that
    // was never opened.
    bool m_open = false;
    int m_errno = 0;
};

// ---- a scanner of XML tags ----
//
// Finds the tags of an XML text fed to it piece by piece, with their offsets, without
// building anything: enough to know where rows begin and end in a worksheet of many
// megabytes. Comments, CDATA sections and processing instructions are stepped over;
// a ">" inside a quoted attribute value does not end a tag.

struct Tag {
    // Start, End and Empty are element tags. Other covers "<!" declarations that are neither
    // comments nor CDATA; onTag never receives it.
    enum Kind { Start, End, Empty, Other };
    Kind kind = Other;
    qint64 offset = 0; // of "<"
    // bytes and qname view the buffer being processed and are valid only during the onTag call.
    QByteArrayView bytes;
    QByteArrayView qname;
    // The part of qname after the first colon, for example "row" for "x:row".
    QByteArrayView localName() const {
        const qsizetype colon = qname.indexOf(':');
        return colon < 0 ? qname : qname.sliced(colon + 1);
    }
    // The part of qname before the colon, empty when the name has no prefix.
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
    // The offset of the value's first byte within the tag.
    qsizetype valueStart;
};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Calls fn for each attribute of a start or empty tag; fn returns false to stop.
template <typename Fn> void forEachAttr(const Tag &tag, Fn fn) {
    const QByteArrayView b = tag.bytes;
    // Parsing starts right after "<" and the name, so this suits start and empty tags only.
    qsizetype i = 1 + tag.qname.size();
    const qsizetype n = b.size();
    while (i < n) {
        const qsizetype spanStart = i;
        while (i < n && isBlank(b[i]))
            ++i;
        // Stops quietly at the tag's end, at "/", or at anything that does not parse as name =
        // quoted value; attributes after such a spot are not seen.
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
        // spanStart is where the blanks before the name began, so removing spanStart..spanEnd
        // deletes the attribute together with its leading blank.
        const Attr a{name, b.sliced(valueStart, i - valueStart), spanStart, i + 1, valueStart};
        ++i;
        if (!fn(a))
            return;
    }
}

// Returns the raw value of the first attribute called name, or an empty view. found tells an empty
// value apart from a missing attribute.
QByteArrayView attrValue(const Tag &tag, QByteArrayView name, bool *found = nullptr) {
    QByteArrayView value;
    bool seen = false;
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

class Scanner {
public:
    // When onTag returns false the scan stops and feed returns false.
    std::function<bool(const Tag &)> onTag;
    std::function<void(QByteArrayView)> onText; // text between tags, while wantText
    bool wantText = false;

    // Tag offsets count from the start of all text fed so far. With nothing pending, the piece is
    // scanned in place. Otherwise it is joined to the kept tail first, so a tag split between two
    // pieces is seen whole.
    bool feed(const char *data, qint64 n) {
        if (m_pending.isEmpty())
            return process(QByteArrayView(data, n), m_offset);
        m_pending.append(data, n);
        // m_pending is moved out and cleared before process, because process may keep a new tail
        // in it while it scans work.
        const QByteArray work = std::move(m_pending);
        m_pending.clear();
        return process(work, m_offset);
    }
    // True when the text ended outside any tag.
    bool finish() const { return m_pending.trimmed().isEmpty() && !m_failed; }
    bool failed() const { return m_failed; }

private:
    // Processes data that begins at offset base; keeps an unfinished tag (and, while
    // text is wanted, unfinished text) for the next piece.
    bool process(QByteArrayView data, qint64 base) {
        const qsizetype n = data.size();
        qsizetype i = 0;
        while (i < n) {
            // With no further "<", the rest is text. It is kept for the next piece while text is
            // wanted, since it may continue there; otherwise it is dropped.
            const char *lt =
                static_cast<const char *>(std::memchr(data.data() + i, '<', size_t(n - i)));
            if (!lt) {
                if (wantText) {
                    keep(data, base, i);
                    return true;
                }
                break;
            }
            const qsizetype start = lt - data.data();
            // Text before the tag is handed out raw; the receiver decodes entities.
            if (start > i && wantText && onText)
                onText(data.sliced(i, start - i));
            qsizetype end = -1; // one past the tag
            auto findSeq = [&](const char *seq, qsizetype from) {
                const QByteArrayView rest = data.sliced(from);
                const qsizetype at = rest.indexOf(QByteArrayView(seq));
                return at < 0 ? qsizetype(-1) : from + at + qsizetype(std::strlen(seq));
            };
            // Nine bytes are enough to recognise "<![CDATA["; a shorter head that could still grow
            // into it is kept until more text arrives.
            const QByteArrayView head = data.sliced(start, std::min<qsizetype>(9, n - start));
            if (head.size() < 9 && QByteArrayView("<![CDATA[").startsWith(head)) {
                keep(data, base, start);
                return true;
            }
            Tag tag;
            tag.offset = base + start;
            if (head.startsWith("<!--")) {
                // For comments, CDATA and processing instructions, end is one past the closing
                // sequence, or -1 while it has not arrived yet.
                end = findSeq("-->", start + 4);
            } else if (head.startsWith("<![CDATA[")) {
                end = findSeq("]]>", start + 9);
                // The CDATA content, without its nine-byte opening and three-byte closing, goes to
                // onText.
                if (end >= 0 && wantText && onText)
                    onText(data.sliced(start + 9, end - 3 - start - 9));
            } else if (head.startsWith("<?")) {
                end = findSeq("?>", start + 2);
            } else {
                // Finds the closing ">" outside quotes. A "<" outside quotes means the text is not
                // XML, and the whole scan fails for good.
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
                        m_failed = true; // "<" inside a tag: not XML
                        return false;
                    }
                }
                if (end >= 0) {
                    tag.bytes = data.sliced(start, end - start);
                    // A tag is End after "</" and Empty when "/" comes just before ">"; otherwise
                    // it is Start. A "<!" declaration such as DOCTYPE becomes Other.
                    const bool closing = tag.bytes.size() > 1 && tag.bytes[1] == '/';
                    tag.kind = closing ? Tag::End
                               : tag.bytes.size() > 2 && tag.bytes[tag.bytes.size() - 2] == '/'
                                   ? Tag::Empty
                                   : Tag::Start;
                    if (head.startsWith("<!"))
                        tag.kind = Tag::Other;
                    // The qualified name runs from after "<" or "</" to the first blank, "/" or
                    // ">".
                    qsizetype q = closing ? 2 : 1;
                    const qsizetype q0 = q;
                    while (q < tag.bytes.size() && !isBlank(tag.bytes[q]) && tag.bytes[q] != '/' &&
                           tag.bytes[q] != '>')
                        ++q;
                    tag.qname = tag.bytes.sliced(q0, q - q0);
                }
            }
            // An unfinished construct and everything after it are kept; the offset kept with it
            // makes the tag's offset right once it completes.
            if (end < 0) {
                keep(data, base, start);
                return true;
            }
            if (tag.kind != Tag::Other && onTag && !onTag(tag))
                return false;
            i = end;
        }
        m_offset = base + n;
        return true;
    }
    // The tail is copied because it may point into the caller's buffer, which is gone by the next
    // feed.
    void keep(QByteArrayView data, qint64 base, qsizetype from) {
        m_pending = data.sliced(from).toByteArray();
        m_offset = base + from;
    }

    QByteArray m_pending;
    qint64 m_offset = 0; // offset of the first byte of m_pending (or of the next piece)
    bool m_failed = false;
};

// ---- references ----

bool parseCellRef(QByteArrayView ref, int *row, int *column) {
    // Splits a reference into row and column, with letters of either case. For example, "AB12"
    // gives row 12 and column index 27 (A=1, then 1*26+2 = 28, minus 1). Either part may be
    // missing, but not both. Anything after the digits, a column over kMaxColumns or a row over
    // kMaxRows gives false.
    qsizetype i = 0;
    qint64 col = 0;
    while (i < ref.size() &&
           ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        col = col * 26 + ((ref[i] & ~0x20) - 'A' + 1);
        if (col > kMaxColumns)
            return false;
        ++i;
    }
    qint64 r = 0;
    const qsizetype digits = i;
    while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
        r = r * 10 + (ref[i] - '0');
        if (r > kMaxRows)
            return false;
        ++i;
    }
    if (i != ref.size() || (digits == 0 && r == 0))
        return false;
    *row = int(r);          // 1-based, 0: none given
    *column = int(col) - 1; // -1: none given
    return true;
}

// ---- edits of a part written piece by piece ----

using Sink = std::function<bool(const char *, qint64)>;

// One change to a part being streamed. Edits compare by offset only, so stable sorting keeps edits
// at one offset in the order they were added.
struct Edit {
    qint64 offset = 0;                               // in the old part
    qint64 remove = 0;                               // bytes of the old part left out there
    QByteArray insert;                               // written in their place
    std::function<bool(const Sink &)> generate = {}; // then this writes more there
    bool operator<(const Edit &o) const { return offset < o.offset; }
};

// Passes the old part's pieces to out with the edits (sorted, not overlapping) applied.
class EditStream {
public:
    // The edits are sorted here, so callers may add them in any order.
    EditStream(QList<Edit> edits, const std::function<bool(const char *, qint64)> &out)
        : m_edits(std::move(edits)), m_out(out) {
        std::stable_sort(m_edits.begin(), m_edits.end());
    }
    // m_offset tracks the position in the old part. At an edit's offset the insert and the
    // generated text go out, then remove bytes are skipped; through m_skip the skip may reach into
    // later pieces. Bytes up to the next edit pass unchanged. For example, an edit {10, 2, "ab"}
    // over old bytes 0..19 writes 0..9, "ab", then 12..19.
    bool feed(const char *data, qint64 n) {
        qint64 pos = 0;
        while (pos < n) {
            if (m_skip > 0) {
                const qint64 s = std::min(m_skip, n - pos);
                m_skip -= s;
                pos += s;
                m_offset += s;
                continue;
            }
            // Only the next edit in sorted order is compared, so edits at one offset that remove
            // nothing go out one after another.
            if (m_next < m_edits.size() && m_edits.at(m_next).offset == m_offset) {
                const Edit &e = m_edits.at(m_next++);
                if (!putEdit(e))
                    return false;
                m_skip = e.remove;
                continue;
            }
            const qint64 until = m_next < m_edits.size()
                                     ? std::min(n, pos + (m_edits.at(m_next).offset - m_offset))
                                     : n;
            if (until > pos && !m_out(data + pos, until - pos))
                return false;
            m_offset += until - pos;
            pos = until;
        }
        return true;
    }
    // Edits at the very end of the part.
    bool finish() {
        // Only pure insertions exactly at the end are accepted. A leftover edit at another offset
        // or with a removal, or a skip running past the end, makes finish return false.
        while (m_next < m_edits.size()) {
            const Edit &e = m_edits.at(m_next++);
            if (e.offset != m_offset || e.remove != 0 || !putEdit(e))
                return false;
        }
        return m_skip == 0;
    }

private:
    // The literal insert goes out first, then whatever generate writes.
    bool putEdit(const Edit &e) {
        if (!e.insert.isEmpty() && !m_out(e.insert.constData(), e.insert.size()))
            return false;
        return !e.generate || e.generate(m_out);
    }
    QList<Edit> m_edits;
    Sink m_out;
    qsizetype m_next = 0;
    qint64 m_offset = 0;
    qint64 m_skip = 0;
};

// Inserts text before the end tag of the root element (named local) of a small part;
// elements in the insert written with "%p" get the root's prefix.
bool insertBeforeEnd(QByteArray *part, QByteArrayView local, QByteArray insert) {
    Scanner scanner;
    // The last matching end tag wins, so a nested element with the same local name that closes
    // before the root is passed over.
    qint64 at = -1;
    QByteArray prefix;
    scanner.onTag = [&](const Tag &t) {
        if (t.kind == Tag::End && t.localName() == local) {
            at = t.offset;
            prefix = t.prefix().toByteArray();
        }
        return true;
    };
    // Fails when the part does not scan as XML or has no such end tag.
    if (!scanner.feed(part->constData(), part->size()) || at < 0)
        return false;
    // With a root "<x:sheets>", the text "<%psheet/>" becomes "<x:sheet/>"; with no prefix, it
    // becomes "<sheet/>".
    insert.replace("%p", prefix.isEmpty() ? QByteArray() : prefix + ':');
    part->insert(at, insert);
    return true;
}

// Whether bytes are well-formed XML (fragments are wrapped in an element first).
bool wellFormed(const QByteArray &bytes, QString *why) {
    // Namespace processing is off, so undeclared prefixes are not errors here; only the XML syntax
    // is checked.
    QXmlStreamReader xml(bytes);
    xml.setNamespaceProcessing(false);
    while (!xml.atEnd())
        xml.readNext();
    if (xml.hasError()) {
        *why = xml.errorString();
        return false;
    }
    return true;
}

// The path of toPart seen from fromPart's folder, as relationship targets are written. For
// example, from "xl/workbook.xml" to "xl/worksheets/sheet3.xml" it gives "worksheets/sheet3.xml".
QString relativeTarget(const QString &fromPart, const QString &toPart) {
    const qsizetype slash = fromPart.lastIndexOf(u'/');
    const QString dir = slash < 0 ? QString() : fromPart.left(slash);
    return QDir(QStringLiteral("/") + dir).relativeFilePath(QStringLiteral("/") + toPart);
}

// A target starting with "/" is taken from the package root without the slash. Others are resolved
// against the source part's folder and cleaned, so "xl/workbook.xml" with "../docProps/app.xml"
// gives "docProps/app.xml".
QString resolvePart(const QString &sourcePart, const QString &target) {
    if (target.startsWith(u'/'))
        return QDir::cleanPath(target.mid(1));
    const qsizetype slash = sourcePart.lastIndexOf(u'/');
    return QDir::cleanPath((slash < 0 ? QString() : sourcePart.left(slash + 1)) + target);
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and the empty part name (the package root)
// gives "_rels/.rels".
QString relsPartOf(const QString &part) {
    const qsizetype slash = part.lastIndexOf(u'/');
    return part.left(slash + 1) + QStringLiteral("_rels/") + part.mid(slash + 1) +
           QStringLiteral(".rels");
}

struct Relation {
    QString id, type, target; // target as a part name
    bool external = false;
};

// Reads every Relationship element by its local name. Internal targets are turned into part names
// from sourcePart, and external ones are kept as written. A parse error ends the list without
// being reported.
QList<Relation> readRelations(const QByteArray &data, const QString &sourcePart) {
    QList<Relation> out;
    QXmlStreamReader xml(data);
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"Relationship") {
            const auto a = xml.attributes();
            Relation r;
            r.id = a.value(QLatin1String("Id")).toString();
            r.type = a.value(QLatin1String("Type")).toString();
            r.external = a.value(QLatin1String("TargetMode")) == u"External";
            r.target = r.external
                           ? a.value(QLatin1String("Target")).toString()
                           : resolvePart(sourcePart, a.value(QLatin1String("Target")).toString());
            out.append(r);
        }
    }
    return out;
}

// What a file that is no zip archive is, for the message.
QString notAZipReason(const QString &path) {
    // The message separates a compound file carrying the encryption marker, any other compound
    // file, and anything else.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("无法读取文件：%1").arg(f.errorString());
    const QByteArray head = f.read(8);
    if (head == QByteArray::fromHex("D0CF11E0A1B11AE1")) {
        // A compound file: an encrypted workbook keeps its "EncryptionInfo" stream there.
        const QByteArray marker =
            QByteArray::fromHex("45006E006300720079007000740069006F006E0049006E0066006F00");
        QByteArray tail;
        // The file is searched in 1 MiB pieces, each prefixed by the last marker-length bytes of
        // the previous one, so a marker split between two reads is still found.
        while (!f.atEnd()) {
            const QByteArray chunk = tail + f.read(1 << 20);
            if (chunk.contains(marker))
                return QStringLiteral("该工作簿设有打开密码（已加密），本程序无法向其中写入。请先在"
                                      "电子表格程序中取消密码，"
                                      "或另选一个文件。");
            tail = chunk.right(marker.size());
        }
        return QStringLiteral("该文件是旧格式的Excel文件(.xls)"
                              "或其他程序的文件，本程序无法向其中写入。请另选一个文件。");
    }
    return QStringLiteral(
        "该文件不是Excel工作簿(.xlsx)，或已损坏，本程序无法向其中写入。请另选一个文件。");
}

} // namespace

// ---- texts ----

void setMaxUnpackedBytes(qint64 bytes) {
    // Zero or a negative value restores kMaxUnpackedBytes.
    g_maxUnpacked = bytes > 0 ? bytes : kMaxUnpackedBytes;
}

// Cuts value to kMaxCellChars UTF-16 units, one fewer when the cut would split a surrogate pair.
// It then escapes by the _xHHHH_ convention. A literal "_" that would read as an escape becomes
// "_x005F_". Carriage return, unpaired surrogates and other non-XML characters become "_xHHHH_";
// "a\rb" gives "a_x000D_b".
QString cellText(const QString &value, bool *cut) {
    QStringView text(value);
    *cut = false;
    if (text.size() > kMaxCellChars) {
        qsizetype keep = kMaxCellChars;
        if (text.at(keep - 1).isHighSurrogate())
            --keep; // never half a character
        text = text.first(keep);
        *cut = true;
    }
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        const char16_t u = ch.unicode();
        if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += ch;
            out += text.at(++i);
        } else if (u == u'_' && isHexEscape(text, i)) {
            // Only the underscore is replaced and the following "xHHHH_" is copied normally, so
            // decodeEscapes turns "_x005F_x000D_" back into "_x000D_".
            out += QLatin1String("_x005F_");
        } else if (u == u'\r' || ch.isSurrogate() || !isXmlChar(u)) {
            appendEscape(out, u);
        } else {
            out += ch;
        }
    }
    return out;
}

// Each _xHHHH_ becomes the UTF-16 unit it names. Matching runs left to right without backtracking,
// so the text after a consumed "_x005F_" stays literal.
QString decodeEscapes(const QString &s) {
    if (!s.contains(QLatin1String("_x")))
        return s;
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (isHexEscape(s, i)) {
            out += QChar(char16_t(QStringView(s).mid(i + 2, 4).toUInt(nullptr, 16)));
            i += 6;
        } else {
            out += s.at(i);
        }
    }
    return out;
}

// Only plain integers qualify: an optional leading "-", then 1 to 15 digits without a leading
// zero. "12.5", "+3", "007" and any 16-digit number stay text. Fifteen digits are held exactly by
// a double.
bool figureValue(const QString &text, double *value) {
    const qsizetype digitsFrom = text.startsWith(u'-') ? 1 : 0;
    const qsizetype digits = text.size() - digitsFrom;
    if (digits < 1 || digits > 15)
        return false;
    for (qsizetype i = digitsFrom; i < text.size(); ++i)
        if (text.at(i) < u'0' || text.at(i) > u'9')
            return false;
    // A leading zero marks a code, not a figure ("007").
    if (digits > 1 && text.at(digitsFrom) == u'0')
        return false;
    *value = text.toDouble();
    return true;
}

// Converts a 0-based column index to letters in bijective base 26: 0 gives "A", 25 gives "Z", 26
// gives "AA" and 27 gives "AB".
QByteArray columnName(int column) {
    QByteArray name;
    for (int c = column + 1; c > 0; c = (c - 1) / 26)
        name.prepend(char('A' + (c - 1) % 26));
    return name;
}

// ---- the check of a workbook just written ----

bool checkBook(const QString &path, QList<SheetCount> *sheets, QString *error) {
    // Opens path as an archive and finds the workbook part through the root relationships,
    // defaulting to xl/workbook.xml. It lists the sheets named there, then parses every .xml and
    // .rels part to its end. sheets gets one entry per sheet in workbook order. In a sheet's part,
    // row elements at depth 3 and c elements at depth 4 are counted, with the root at depth 1. A
    // parse error, unreadable data or a bad CRC fails with the part's name.
    sheets->clear();
    Archive zip;
    if (!zip.open(path, error))
        return false;
    QString workbookPart = QStringLiteral("xl/workbook.xml");
    QByteArray data;
    // A missing or unreadable root relationships part leaves the default workbook part name.
    if (int i = zip.find(QStringLiteral("_rels/.rels")); i >= 0 && zip.read(i, &data))
        for (const Relation &r : readRelations(data, QString()))
            if (r.type.endsWith(QLatin1String("/officeDocument")))
                workbookPart = r.target;
    QList<Relation> rels;
    if (int i = zip.find(relsPartOf(workbookPart)); i >= 0 && zip.read(i, &data))
        rels = readRelations(data, workbookPart);
    const int wb = zip.find(workbookPart);
    if (wb < 0 || !zip.read(wb, &data)) {
        *error = QStringLiteral("no workbook part");
        return false;
    }
    QHash<QString, QString> sheetParts; // part name (lower case) -> sheet name
    {
        QXmlStreamReader xml(data);
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != u"sheet")
                continue;
            QString name, id;
            for (const QXmlStreamAttribute &a : xml.attributes()) {
                if (a.name() == u"name")
                    name = a.value().toString();
                else if (a.name() == u"id" && !a.namespaceUri().isEmpty())
                    id = a.value().toString();
            }
            for (const Relation &r : std::as_const(rels))
                if (r.id == id)
                    sheetParts.insert(r.target.toLower(), name);
            sheets->append({name, 0, 0});
        }
    }
    // Every XML part is parsed; the rows and cells of worksheets are counted on the way.
    class EntryDevice : public QIODevice {
    public:
        // A read-only device over the entry currently open in the unzip handle. QXmlStreamReader
        // pulls the part through it in reads of up to 1 MiB without holding it whole. A read error
        // is noted in damaged and ends the stream.
        explicit EntryDevice(unzFile z) : m_zip(z) {}
        bool damaged = false;

    protected:
        qint64 readData(char *data, qint64 max) override {
            const int n = unzReadCurrentFile(m_zip, data, unsigned(std::min<qint64>(max, 1 << 20)));
            if (n < 0)
                damaged = true;
            return n < 0 ? -1 : n;
        }
        qint64 writeData(const char *, qint64) override { return -1; }

    private:
        unzFile m_zip;
    };
    // Only .xml and .rels parts are parsed; other parts are not read.
    for (const EntryInfo &e : zip.entries()) {
        const QString name = QString::fromUtf8(e.name);
        if (!name.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive) &&
            !name.endsWith(QLatin1String(".rels"), Qt::CaseInsensitive))
            continue;
        if (unzGoToFilePos64(zip.handle(), &e.pos) != UNZ_OK ||
            unzOpenCurrentFile(zip.handle()) != UNZ_OK) {
            *error = QStringLiteral("damaged part %1").arg(name);
            return false;
        }
        EntryDevice device(zip.handle());
        device.open(QIODevice::ReadOnly);
        QXmlStreamReader xml(&device);
        xml.setNamespaceProcessing(false);
        // Sheet parts are matched by lower-cased name; when sheet names repeat, the last sheet
        // with that name gets the counts.
        const auto sheet = sheetParts.constFind(name.toLower());
        SheetCount *count = nullptr;
        if (sheet != sheetParts.constEnd())
            for (SheetCount &s : *sheets)
                if (s.name == *sheet)
                    count = &s;
        int depth = 0;
        while (!xml.atEnd()) {
            const auto token = xml.readNext();
            if (token == QXmlStreamReader::StartElement) {
                ++depth;
                if (count && depth == 3 && xml.name() == u"row")
                    ++count->rows;
                else if (count && depth == 4 && xml.name() == u"c")
                    ++count->cells;
            } else if (token == QXmlStreamReader::EndElement) {
                --depth;
            }
        }
        const bool crcOk = unzCloseCurrentFile(zip.handle()) == UNZ_OK;
        if (xml.hasError() || device.damaged || !crcOk) {
            *error = QStringLiteral("part %1: %2")
                         .arg(name, xml.hasError() ? xml.errorString() : QStringLiteral("damaged"));
            return false;
        }
    }
    return true;
}

// ---- appending ----

struct Appender::Data {
    // State shared by open and write: the opened source archive, the index parts held in memory,
    // the workbook's sheets, and the offsets scanSheet found in the target worksheet for later
    // edits.
    QString path;
    Archive zip;

    QString workbookPart, workbookRels;
    // The entry indexes in zip of the workbook part, its relationships part and
    // [Content_Types].xml.
    int workbookIndex = -1, relsIndex = -1, typesIndex = -1;
    QByteArray workbookBytes, relsBytes, typesBytes;
    QString mainNs;
    struct SheetRef {
        QString name, relId, part;
        int sheetId = 0;
    };
    QList<SheetRef> sheets;
    QList<Relation> rels;
    QString relPrefix, relUri; // of the sheets' id attribute
    // open replaces this with the type of the last workbook relation ending in "/worksheet", so an
    // added sheet uses the type string the workbook already uses.
    QString worksheetType = QLatin1String(kWorksheetType);

    int sheet = -1;      // index in sheets
    int sheetEntry = -1; // its entry
    // Whether a sheet with the backup name already exists; if so, write makes no new backup.
    bool backupThere = false;
    QString backupName;

    // What the look through the worksheet found.
    QByteArray prefix;                         // of its elements ("x:" or empty)
    qint64 headEnd = -1;                       // after <sheetData ...>
    qint64 dataEnd = -1;                       // offset of </sheetData>
    qint64 dataEmptyAt = -1, dataEmptyLen = 0; // <sheetData/>
    // The offset and length of the dimension's ref value, which is replaced in place.
    qint64 dimValueAt = -1, dimValueLen = 0;
    QByteArray dimValue;
    // The number of the last row in sheetData, or 0 when there is none.
    int lastRow = 0;
    // The highest 0-based column of any cell in any row, or -1 when there is none.
    int maxColumn = -1;
    bool hasRow1 = false;
    // Row 1's tag, so that an empty <row .../> can be opened up for new header cells.
    qint64 row1TagAt = -1, row1TagLen = 0;
    bool row1Empty = false;
    // Row 1's spans attribute with its leading blank, removed when header cells are added.
    qint64 row1SpansAt = -1, row1SpansLen = 0;
    // The offset of row 1's end tag, where added header cells are inserted.
    qint64 row1EndAt = -1;
    QStringList header;
    QHash<int, QString> sharedHeader; // shared strings of row 1 by index
    // Edits that turn the worksheet into its backup copy: they cut out relationship attributes,
    // tabSelected and the dropInCopy elements.
    QList<Edit> backupEdits;
    // The names of the parts write rewrote or added; the final check reads them.
    QStringList changed;

    // Returns the first free name "<dir>worksheets/<base>N.xml", with N starting at the sheet
    // count plus one. Names in the archive, in any letter case, or already given out are skipped.
    // With 2 sheets and no sheet3.xml, it gives "xl/worksheets/sheet3.xml".
    QString newPartName(const QString &base) const {
        const qsizetype slash = workbookPart.lastIndexOf(u'/');
        const QString dir = slash < 0 ? QString() : workbookPart.left(slash + 1);
        for (int n = int(sheets.size()) + 1;; ++n) {
            const QString name = dir + QStringLiteral("worksheets/%1%2.xml").arg(base).arg(n);
            if (zip.find(name) < 0 && !taken.contains(name.toLower()))
                return name;
        }
    }
    // Cleared at the start of each write.
    QSet<QString> taken; // part names given out by this write

    bool scanSheet(QString *error, const ProgressFn &progress, bool *cancelled);
    bool lookUpSharedStrings(const QHash<int, int> &wanted, QString *error);
};

Appender::Appender() : d(new Data) {}
Appender::~Appender() {
    delete d;
}

bool Appender::hasSheet() const {
    return d->sheet >= 0;
}
QString Appender::sheetName() const {
    return d->sheet >= 0 ? d->sheets.at(d->sheet).name : QString();
}
bool Appender::hasBackupSheet() const {
    return d->backupThere;
}
int Appender::lastRow() const {
    return d->lastRow;
}
QStringList Appender::header() const {
    return d->header;
}
QList<QString> Appender::sheetNames() const {
    QList<QString> names;
    for (const auto &s : d->sheets)
        names << s.name;
    return names;
}

// Checks the "PK" signature first, so a file of another kind gets notAZipReason's message. It then
// reads whole the workbook part (found through the root relationships), its relationships and the
// content types, and lists the sheets with their parts. It notes by case-insensitive name whether
// the target and backup sheets exist. A missing target is not an error, since write then adds one.
// An existing target must be a plain worksheet and is scanned once.
bool Appender::open(const QString &path, const QString &sheetName, const QString &backupName,
                    QString *error, const ProgressFn &progress, bool *cancelled) {
    if (cancelled)
        *cancelled = false;
    d->path = path;
    d->backupName = backupName;
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("无法读取文件：%1").arg(f.errorString());
            return false;
        }
        if (f.read(2) != "PK") {
            *error = notAZipReason(path);
            return false;
        }
    }
    QString why;
    if (!d->zip.open(path, &why)) {
        *error = notAZipReason(path) + u'\n' + why;
        return false;
    }
    auto damaged = [&](const QString &detail) {
        *error = QStringLiteral("该工作簿已损坏或不是Excel工作簿，无法写入 (%1)").arg(detail);
        return false;
    };
    bool tooLarge = false;
    QByteArray data;
    d->workbookPart = QStringLiteral("xl/workbook.xml");
    if (int i = d->zip.find(QStringLiteral("_rels/.rels"));
        i >= 0 && d->zip.read(i, &data, &tooLarge))
        for (const Relation &r : readRelations(data, QString()))
            if (r.type.endsWith(QLatin1String("/officeDocument")))
                d->workbookPart = r.target;
    d->workbookIndex = d->zip.find(d->workbookPart);
    if (d->workbookIndex < 0 || !d->zip.read(d->workbookIndex, &d->workbookBytes, &tooLarge))
        return tooLarge ? (*error = unpackedTooLarge(), false)
                        : damaged(QStringLiteral("no ") + d->workbookPart);
    d->workbookRels = relsPartOf(d->workbookPart);
    d->relsIndex = d->zip.find(d->workbookRels);
    if (d->relsIndex < 0 || !d->zip.read(d->relsIndex, &d->relsBytes, &tooLarge))
        return tooLarge ? (*error = unpackedTooLarge(), false)
                        : damaged(QStringLiteral("no ") + d->workbookRels);
    d->typesIndex = d->zip.find(QStringLiteral("[Content_Types].xml"));
    if (d->typesIndex < 0 || !d->zip.read(d->typesIndex, &d->typesBytes, &tooLarge))
        return tooLarge ? (*error = unpackedTooLarge(), false)
                        : damaged(QStringLiteral("no content types"));
    d->rels = readRelations(d->relsBytes, d->workbookPart);

    {
        QXmlStreamReader xml(d->workbookBytes);
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            // The namespace of the first element, the workbook root, is kept for new worksheets.
            if (d->mainNs.isEmpty())
                d->mainNs = xml.namespaceUri().toString();
            if (xml.name() != u"sheet")
                continue;
            Data::SheetRef ref;
            for (const QXmlStreamAttribute &a : xml.attributes()) {
                if (a.name() == u"name") {
                    ref.name = a.value().toString();
                } else if (a.name() == u"sheetId") {
                    ref.sheetId = a.value().toInt();
                } else if (a.name() == u"id" && !a.namespaceUri().isEmpty()) {
                    ref.relId = a.value().toString();
                    d->relPrefix = a.prefix().toString();
                    d->relUri = a.namespaceUri().toString();
                }
            }
            for (const Relation &r : std::as_const(d->rels))
                if (r.id == ref.relId)
                    ref.part = r.target;
            d->sheets.append(ref);
        }
        if (xml.hasError())
            return damaged(xml.errorString());
    }
    // Without a namespaced id attribute there is no prefix or namespace for a new sheet's id, so
    // this is refused as well.
    if (d->sheets.isEmpty() || d->relUri.isEmpty())
        return damaged(QStringLiteral("no sheets"));
    // When several sheets match in letter case, the last one is the target.
    for (int i = 0; i < d->sheets.size(); ++i) {
        if (d->sheets.at(i).name.compare(sheetName, Qt::CaseInsensitive) == 0)
            d->sheet = i;
        if (d->sheets.at(i).name.compare(backupName, Qt::CaseInsensitive) == 0)
            d->backupThere = true;
    }
    for (const Relation &r : std::as_const(d->rels))
        if (r.type.endsWith(QLatin1String("/worksheet")))
            d->worksheetType = r.type;
    if (d->sheet < 0)
        return true;

    const Data::SheetRef &ref = d->sheets.at(d->sheet);
    QString type;
    for (const Relation &r : std::as_const(d->rels))
        if (r.id == ref.relId)
            type = r.type;
    if (!type.endsWith(QLatin1String("/worksheet"))) {
        *error = QStringLiteral(
                     "工作簿中的“%"
                     "1”不是普通工作表（例如是图表工作表），无法向其中添加行。请另选一个文件。")
                     .arg(ref.name);
        return false;
    }
    d->sheetEntry = d->zip.find(ref.part);
    if (d->sheetEntry < 0)
        return damaged(QStringLiteral("no part for sheet ") + ref.name);
    if (!d->scanSheet(error, progress, cancelled))
        return false;
    return true;
}

// Streams the worksheet once through the Scanner and tracks depth: root 0, its children 1, rows 2,
// cells 3. Before sheetData it reads dimension and collects the backup edits. Inside sheetData it
// checks that row numbers rise, finds the last row and the widest column, and gathers row 1's cell
// texts; shared strings are looked up afterwards. Each failure gets its own message: a full sheet,
// cancellation, the size limit, bad row or cell numbers, or markup that does not end properly.
bool Appender::Data::scanSheet(QString *error, const ProgressFn &progress, bool *cancelled) {
    const QString name = sheets.at(sheet).name;
    const QString fullMessage =
        QStringLiteral("工作表“%1”已满（最多 %2 行），无法再添加行。请另选一个文件。")
            .arg(name)
            .arg(kMaxRows);
    // Prefixes bound on the root to a relationships namespace; attributes with these prefixes are
    // removed from the backup copy.
    QSet<QByteArray> relPrefixes;
    // Elements at depth 1 that are cut out of the backup copy whole.
    static const QSet<QByteArrayView> dropInCopy = {
        "drawing",    "legacyDrawing", "legacyDrawingHF", "drawingHF",  "picture",
        "oleObjects", "controls",      "tableParts",      "hyperlinks", "webPublishItems"};
    int depth = 0;
    bool inData = false, rootSeen = false, full = false;
    int dropDepth = 0;
    qint64 dropAt = 0;
    int nextRow = 1, nextColumn = 0;
    bool inRow1 = false;
    // Row 1's cells as they are read.
    int cellColumn = -1;
    QByteArray cellType;
    QString cellValue;
    int textDepth = 0; // inside <v> or <t>: collect text
    // Depth inside rPh elements, whose phonetic text is not part of the cell's value.
    int phonetic = 0;
    QMap<int, QString> headerCells;
    QHash<int, int> sharedWanted; // column -> shared string index
    QString why;
    Scanner scanner;
    scanner.onText = [&](QByteArrayView text) {
        if (textDepth > 0 && !phonetic)
            cellValue += decodeEntities(text);
    };
    scanner.onTag = [&](const Tag &t) -> bool {
        const QByteArrayView local = t.localName();
        if (!rootSeen) {
            rootSeen = true;
            forEachAttr(t, [&](const Attr &a) {
                if (a.name.startsWith("xmlns:") && (a.value == kRelNs || a.value == kRelNsStrict))
                    relPrefixes.insert(a.name.sliced(6).toByteArray());
                return true;
            });
            // Every element the rows and header write later uses this prefix, for example "x:" for
            // a root "<x:worksheet>".
            prefix = t.prefix().isEmpty() ? QByteArray() : t.prefix().toByteArray() + ':';
        }
        // End tags lower depth first, so the checks below compare with the depth of the matching
        // start tag.
        if (t.kind == Tag::End) {
            --depth;
            if (inData && depth == 1 && local == "sheetData") {
                inData = false;
                dataEnd = t.offset;
            } else if (inData && depth == 2 && local == "row" && inRow1) {
                inRow1 = false;
                row1EndAt = t.offset;
            } else if (inRow1 && depth == 3 && local == "c") {
                // A shared-string cell holds an index, and its text is found later in the shared
                // strings part. Inline and formula string texts are unescaped; other types are
                // kept as written, such as a number "12".
                if (cellType == "s") {
                    bool ok = false;
                    const int index = cellValue.trimmed().toInt(&ok);
                    if (ok && index >= 0)
                        sharedWanted.insert(cellColumn, index);
                } else {
                    headerCells.insert(cellColumn, cellType == "inlineStr" || cellType == "str"
                                                       ? Xlsx::decodeEscapes(cellValue)
                                                       : cellValue);
                }
                cellColumn = -1;
            } else if (inRow1 && (local == "v" || (local == "t" && cellType == "inlineStr"))) {
                --textDepth;
            } else if (inRow1 && local == "rPh") {
                --phonetic;
            } else if (dropDepth && depth == dropDepth) {
                backupEdits.append({dropAt, t.offset + t.bytes.size() - dropAt, {}});
                dropDepth = 0;
            }
            scanner.wantText = textDepth > 0;
            return true;
        }
        // A start or empty tag at depth "depth" (the root is at 0).
        if (!inData) {
            if (depth == 1 && local == "dimension") {
                forEachAttr(t, [&](const Attr &a) {
                    if (a.name == "ref") {
                        dimValueAt = t.offset + a.valueStart;
                        dimValueLen = a.value.size();
                        dimValue = a.value.toByteArray();
                    }
                    return true;
                });
                // A sheet that says it reaches the last row is refused before it is read.
                const qsizetype colon = dimValue.indexOf(':');
                int r = 0, c = 0;
                if (parseCellRef(QByteArrayView(dimValue).sliced(colon + 1), &r, &c) &&
                    r >= kMaxRows) {
                    full = true;
                    // Returning false stops the scan; full chooses the message afterwards.
                    return false;
                }
            } else if (depth == 1 && local == "sheetData") {
                if (t.kind == Tag::Empty) {
                    dataEmptyAt = t.offset;
                    dataEmptyLen = t.bytes.size();
                } else {
                    inData = true;
                    headEnd = t.offset + t.bytes.size();
                }
            } else if (depth == 1 && !dropDepth && dropInCopy.contains(local)) {
                // An empty element is removed as its own tag; a start tag opens a span that the
                // matching end tag closes.
                if (t.kind == Tag::Empty) {
                    backupEdits.append({t.offset, t.bytes.size(), {}});
                } else {
                    dropDepth = depth; // ends when its end tag brings depth back here
                    dropAt = t.offset;
                }
            } else if (!dropDepth) {
                // The copy has no relationships of its own, and is not a selected tab.
                forEachAttr(t, [&](const Attr &a) {
                    const qsizetype colon = a.name.indexOf(':');
                    const bool rel =
                        colon > 0 && relPrefixes.contains(a.name.first(colon).toByteArray());
                    if (rel || (local == "sheetView" && a.name == "tabSelected"))
                        backupEdits.append({t.offset + a.spanStart, a.spanEnd - a.spanStart, {}});
                    return true;
                });
            }
        } else if (depth == 2 && local == "row") {
            bool has = false;
            const QByteArrayView r = attrValue(t, "r", &has);
            // A row without r follows the previous one.
            int row = nextRow;
            if (has) {
                bool ok = false;
                row = r.toInt(&ok);
                if (!ok || row < 1 || row > kMaxRows) {
                    why = QStringLiteral("row number %1").arg(QString::fromUtf8(r));
                    return false;
                }
            }
            // Row numbers must strictly rise; a repeat or a step back counts as damage.
            if (row <= lastRow || row > kMaxRows) {
                why = QStringLiteral("rows out of order");
                return false;
            }
            lastRow = row;
            nextRow = row + 1;
            nextColumn = 0;
            // A row at kMaxRows leaves no room for another, so the sheet counts as full.
            if (row >= kMaxRows) {
                full = true;
                return false;
            }
            if (row == 1) {
                hasRow1 = true;
                row1TagAt = t.offset;
                row1TagLen = t.bytes.size();
                row1Empty = t.kind == Tag::Empty;
                inRow1 = !row1Empty;
                forEachAttr(t, [&](const Attr &a) {
                    if (a.name == "spans") {
                        row1SpansAt = t.offset + a.spanStart;
                        row1SpansLen = a.spanEnd - a.spanStart;
                    }
                    return true;
                });
            }
            // Every 4096th row number, progress is also asked whether to go on; these calls pass
            // the tag offset as both done and total.
            if (progress && lastRow % 4096 == 0 &&
                !progress(t.offset, std::max<qint64>(t.offset, 1))) {
                if (cancelled)
                    *cancelled = true;
                why = QStringLiteral("cancelled");
                return false;
            }
        } else if (depth == 3 && local == "c") {
            bool has = false;
            const QByteArrayView ref = attrValue(t, "r", &has);
            // A cell without r follows the previous cell of its row.
            int column = nextColumn;
            if (has) {
                int r = 0, c = 0;
                if (!parseCellRef(ref, &r, &c) || c < 0) {
                    why = QStringLiteral("cell reference %1").arg(QString::fromUtf8(ref));
                    return false;
                }
                column = c;
            }
            nextColumn = column + 1;
            maxColumn = std::max(maxColumn, column);
            if (inRow1 && t.kind == Tag::Start) {
                cellColumn = column;
                cellType = attrValue(t, "t").toByteArray();
                cellValue.clear();
            }
        } else if (inRow1 && cellColumn >= 0 && t.kind == Tag::Start) {
            if (local == "v" || (local == "t" && cellType == "inlineStr"))
                ++textDepth;
            else if (local == "rPh")
                ++phonetic;
        }
        if (t.kind == Tag::Start)
            ++depth;
        scanner.wantText = textDepth > 0;
        return true;
    };
    bool tooLarge = false;
    // Progress compares the unpacked bytes with the entry's stated size, capped at that size.
    const qint64 total = qint64(zip.entries().at(sheetEntry).info.uncompressed_size);
    qint64 done = 0;
    const bool ok = zip.stream(
        sheetEntry,
        [&](const char *data, qint64 n) {
            done += n;
            if (progress && !progress(std::min(done, total), std::max<qint64>(total, 1))) {
                if (cancelled)
                    *cancelled = true;
                return false;
            }
            return scanner.feed(data, n);
        },
        &tooLarge);
    // Full, cancelled and too large are checked before damage, since each also ends the stream
    // with ok false.
    if (full) {
        *error = fullMessage;
        return false;
    }
    if (cancelled && *cancelled) {
        *error = QStringLiteral("cancelled");
        return false;
    }
    if (tooLarge) {
        *error = unpackedTooLarge();
        return false;
    }
    // The scan must end outside any tag at depth 0, with either an empty sheetData or one whose
    // start and end were both found.
    if (!ok || !why.isEmpty() || !scanner.finish() || depth != 0 ||
        (headEnd < 0 && dataEmptyAt < 0) || (headEnd >= 0 && dataEnd < 0)) {
        *error = QStringLiteral("工作表“%1”已损坏，无法写入 (%2)")
                     .arg(name, why.isEmpty() ? QStringLiteral("damaged sheet part") : why);
        return false;
    }
    if (!sharedWanted.isEmpty() && !lookUpSharedStrings(sharedWanted, error))
        return false;
    // Shared-string cells take their text from sharedHeader; a string not found there gives an
    // empty field.
    for (auto it = sharedWanted.constBegin(); it != sharedWanted.constEnd(); ++it)
        headerCells.insert(it.key(), sharedHeader.value(it.value()));
    header.clear();
    // The header spans columns 0 to maxColumn, blank where row 1 has no cell. maxColumn comes from
    // the cells of every row, so the header is as wide as the widest row.
    for (int c = 0; c <= maxColumn; ++c)
        header << headerCells.value(c);
    return true;
}

// Finds the shared strings part through the workbook relations and streams it, numbering si
// elements from 0. For each wanted si, the text of its t elements outside rPh, unescaped, goes
// into sharedHeader. Reading stops after the si with the highest wanted index; reaching the end
// before it counts as damage.
bool Appender::Data::lookUpSharedStrings(const QHash<int, int> &wanted, QString *error) {
    QString part;
    for (const Relation &r : std::as_const(rels))
        if (r.type.endsWith(QLatin1String("/sharedStrings")))
            part = r.target;
    const int entry = part.isEmpty() ? -1 : zip.find(part);
    if (entry < 0) {
        *error = QStringLiteral("该工作簿已损坏，无法写入 (no shared strings)");
        return false;
    }
    QSet<int> indexes;
    // last is the highest wanted index; with wanted {0: 3, 2: 7}, reading stops after string 7.
    int last = 0;
    for (int i : wanted) {
        indexes.insert(i);
        last = std::max(last, i);
    }
    // Only as far as the last string row 1 uses.
    int depth = 0, index = -1, textDepth = 0, phonetic = 0;
    bool done = false;
    QString text;
    Scanner scanner;
    scanner.onText = [&](QByteArrayView t) {
        if (!phonetic)
            text += decodeEntities(t);
    };
    scanner.onTag = [&](const Tag &t) {
        const QByteArrayView local = t.localName();
        if (t.kind == Tag::End) {
            --depth;
            if (depth == 1 && local == "si") {
                if (indexes.contains(index))
                    sharedHeader.insert(index, decodeEscapes(text));
                if (index >= last) {
                    done = true;
                    return false;
                }
            } else if (local == "t" && textDepth) {
                --textDepth;
            } else if (local == "rPh") {
                --phonetic;
            }
        } else {
            if (depth == 1 && local == "si") {
                ++index;
                text.clear();
            } else if (depth >= 2 && local == "t" && t.kind == Tag::Start &&
                       indexes.contains(index)) {
                // Only t elements inside a wanted string collect text, so other strings pass
                // without being copied.
                ++textDepth;
            } else if (local == "rPh" && t.kind == Tag::Start) {
                ++phonetic;
            }
            if (t.kind == Tag::Start)
                ++depth;
        }
        scanner.wantText = textDepth > 0;
        return true;
    };
    bool tooLarge = false;
    // The stream's own result is not checked, because it is false when onTag stops at the last
    // wanted string; done tells success.
    zip.stream(
        entry, [&](const char *data, qint64 n) { return scanner.feed(data, n); }, &tooLarge);
    if (tooLarge) {
        *error = unpackedTooLarge();
        return false;
    }
    if (!done) {
        *error = QStringLiteral("该工作簿已损坏，无法写入 (bad shared string)");
        return false;
    }
    return true;
}

QStringList Appender::changedParts() const {
    return d->changed;
}

namespace {

// Writes rows as worksheet XML, a block at a time, and checks each block by parsing it.
class RowWriter {
public:
    // Turns rows into cell XML with the worksheet's prefix; m_cut points at the caller's count of
    // cut texts.
    RowWriter(const QByteArray &prefix, const QList<bool> &figures, int *cut)
        : m_p(prefix), m_figures(figures), m_cut(cut) {}

    // Writes only non-empty fields, with references counted from firstColumn. A field in a figure
    // column that figureValue accepts becomes a plain numeric v; any other becomes an inline
    // string. For row 5, fields {"", "x"} give a single cell B5.
    void cells(QByteArray &out, int row, int firstColumn, const QStringList &fields) {
        const QByteArray rowText = QByteArray::number(row);
        for (qsizetype i = 0; i < fields.size(); ++i) {
            const QString &value = fields.at(i);
            if (value.isEmpty())
                continue;
            const int column = firstColumn + int(i);
            out += '<' + m_p + "c r=\"" + columnName(column) + rowText + '"';
            double number = 0;
            if (m_figures.value(column) && figureValue(value, &number)) {
                // A figure's text holds only digits and "-", so its Latin-1 bytes are the value
                // written.
                out += "><" + m_p + "v>" + value.toLatin1() + "</" + m_p + "v></" + m_p + "c>";
                continue;
            }
            bool cut = false;
            const QString text = cellText(value, &cut);
            if (cut)
                ++*m_cut;
            // xml:space="preserve" keeps the text's leading and trailing blanks.
            out += " t=\"inlineStr\"><" + m_p + "is><" + m_p + "t xml:space=\"preserve\">";
            appendXmlText(out, text);
            out += "</" + m_p + "t></" + m_p + "is></" + m_p + "c>";
        }
    }

    // The row element, empty for a blank row.
    QByteArray row(int row, const QStringList &fields) {
        QByteArray inner;
        cells(inner, row, 0, fields);
        if (inner.isEmpty())
            return {};
        return '<' + m_p + "row r=\"" + QByteArray::number(row) + "\">" + inner + "</" + m_p +
               "row>";
    }

    // Writes the rows numbered from first on; false when a block is not sound XML.
    bool rows(const QList<QStringList> &rows, int first, const Sink &out, QString *why,
              const std::function<bool(qint64)> &progress) {
        QByteArray block;
        for (qsizetype i = 0; i < rows.size(); ++i) {
            block += row(first + int(i), rows.at(i));
            // Rows are gathered into blocks of about 1 MiB. Each full block and the last one are
            // checked and written, then progress gets the count of rows done; an empty row list
            // writes nothing.
            if (block.size() >= (1 << 20) || i + 1 == rows.size()) {
                if (!check(block, why) || !out(block.constData(), block.size()))
                    return false;
                block.clear();
                if (progress && !progress(i + 1))
                    return false;
            }
        }
        return true;
    }

    // Wraps the fragment in an element that binds the prefix, without its colon, to the main
    // namespace, so prefixed cells parse. For example, prefix "x:" gives <w xmlns:x="...">.
    bool check(const QByteArray &fragment, QString *why) const {
        const QByteArray p = m_p.isEmpty() ? QByteArray() : ":" + m_p.chopped(1);
        return wellFormed("<w xmlns" + p + "=\"" + kMainNs + "\">" + fragment + "</w>", why);
    }

private:
    QByteArray m_p;
    QList<bool> m_figures;
    int *m_cut;
};

QByteArray xmlAttr(const QString &value) {
    QByteArray out;
    appendXmlText(out, value);
    return out;
}

} // namespace

// Builds the new package at outPath from the opened source. The target sheet is streamed with
// edits, or a new sheet is added when open found none. The index parts are rewritten when a sheet
// part is added, a backup copy of the old sheet is made when asked for, and every other entry is
// copied raw. The written file is then reopened and compared with the source.
bool Appender::write(const QString &outPath, const Plan &plan, int *cutCells, QString *error,
                     const ProgressFn &progress, bool *cancelled) {
    *cutCells = 0;
    if (cancelled)
        *cancelled = false;
    // changed and taken are cleared, so each write starts afresh.
    d->changed.clear();
    d->taken.clear();
    const bool addSheet = d->sheet < 0;
    // A backup is made only for an existing sheet that has rows, and only while no sheet has the
    // backup name; so it happens on the first append alone.
    const bool backup = plan.makeBackup && !addSheet && !d->backupThere && d->lastRow > 0;
    const QString sheetName = addSheet ? QStringLiteral("工作表") : d->sheets.at(d->sheet).name;
    // New rows start after the last row and at row 2 at least, since row 1 holds the header. A
    // sheet whose last row is 7 gets rows from 8; an empty one gets rows from 2. lastNew is
    // 64-bit, so a huge row count cannot overflow before the check.
    const int firstRow = std::max(d->lastRow, 1) + 1;
    const qint64 lastNew = firstRow + plan.rows.size() - 1;
    if (lastNew > kMaxRows) {
        *error =
            QStringLiteral(
                "工作表“%1”容纳不下这些行（最多 %2 行，已有 %3 行），无法添加。请另选一个文件。")
                .arg(sheetName)
                .arg(kMaxRows)
                .arg(d->lastRow);
        return false;
    }
    RowWriter rows(addSheet ? QByteArray() : d->prefix, plan.figureColumns, cutCells);
    const QByteArray &p = addSheet ? QByteArray() : d->prefix;
    // The widest of the header plus added titles and every new row sets the last column of the
    // dimension.
    int widest = int(d->header.size() + plan.addedTitles.size());
    for (const QStringList &r : plan.rows)
        widest = std::max(widest, int(r.size()));

    // Row 1: the header fields the sheet lacks, or the whole header of a sheet without one.
    QByteArray headerCells;
    // Added titles go in row 1 right after the existing header columns; a new sheet has an empty
    // header, so its titles start at A1.
    rows.cells(headerCells, 1, int(d->header.size()), plan.addedTitles);
    QString why;
    if (!rows.check(headerCells, &why)) {
        *error = QStringLiteral("导出的内容无法写成工作簿 (%1)").arg(why);
        return false;
    }
    const QByteArray newRow1 = headerCells.isEmpty()
                                   ? QByteArray()
                                   : '<' + p + "row r=\"1\">" + headerCells + "</" + p + "row>";

    // total is at least 1, and progress reports the rows written out of it.
    const qint64 total = std::max<qint64>(1, plan.rows.size());
    auto rowProgress = [&](qint64 n) {
        if (progress && !progress(n, total)) {
            if (cancelled)
                *cancelled = true;
            return false;
        }
        return true;
    };
    auto writeRows = [&](const Sink &out) {
        return rows.rows(plan.rows, firstRow, out, &why, rowProgress);
    };

    // Where a sheet is added: its part, relationship and place in the workbook.
    QString newPart, newRelId;
    QByteArray workbookBytes = d->workbookBytes, relsBytes = d->relsBytes,
               typesBytes = d->typesBytes;
    // Adding a sheet and making a backup both need a new part name and a relationship id "rIdN"
    // that the relations do not use, with N from their count plus one. They also need a sheetId
    // one above the highest and entries in the three index parts.
    if (addSheet || backup) {
        newPart = d->newPartName(QStringLiteral("sheet"));
        d->taken.insert(newPart.toLower());
        QSet<QString> ids;
        for (const Relation &r : std::as_const(d->rels))
            ids.insert(r.id);
        for (int n = int(d->rels.size()) + 1; newRelId.isEmpty(); ++n)
            if (!ids.contains(QStringLiteral("rId%1").arg(n)))
                newRelId = QStringLiteral("rId%1").arg(n);
        int sheetId = 0;
        for (const auto &s : std::as_const(d->sheets))
            sheetId = std::max(sheetId, s.sheetId);
        const QString name = addSheet ? sheetName : d->backupName;
        const QByteArray rp = d->relPrefix.toUtf8();
        // The new sheet element declares the relationships prefix itself, so it does not depend on
        // where the workbook declares it.
        bool ok = insertBeforeEnd(&workbookBytes, "sheets",
                                  "<%psheet name=\"" + xmlAttr(name) + "\" sheetId=\"" +
                                      QByteArray::number(sheetId + 1) + "\" xmlns:" + rp + "=\"" +
                                      xmlAttr(d->relUri) + "\" " + rp + ":id=\"" +
                                      newRelId.toUtf8() + "\"/>");
        ok = ok && insertBeforeEnd(&relsBytes, "Relationships",
                                   "<%pRelationship Id=\"" + newRelId.toUtf8() + "\" Type=\"" +
                                       xmlAttr(d->worksheetType) + "\" Target=\"" +
                                       xmlAttr(relativeTarget(d->workbookPart, newPart)) + "\"/>");
        ok = ok && insertBeforeEnd(&typesBytes, "Types",
                                   "<%pOverride PartName=\"/" + xmlAttr(newPart) +
                                       "\" ContentType=\"" + kWorksheetContentType + "\"/>");
        // Each index part must still parse after the insertions.
        for (const QByteArray *b : {&workbookBytes, &relsBytes, &typesBytes})
            ok = ok && wellFormed(*b, &why);
        if (!ok) {
            *error = QStringLiteral("该工作簿的结构无法识别，无法添加工作表 (%1)")
                         .arg(why.isEmpty() ? QStringLiteral("index parts") : why);
            return false;
        }
    }

    // The edits of the worksheet itself.
    QList<Edit> edits;
    if (!addSheet) {
        // The last row after the write is the last new row, or the old last row when no rows are
        // added, and at least 1 when a header row is written. For example, last row 0 with no rows
        // and a header added gives 1.
        const int lastRowAfter =
            int(std::max<qint64>(plan.rows.isEmpty() ? d->lastRow : lastNew,
                                 newRow1.isEmpty() ? d->lastRow : std::max(d->lastRow, 1)));
        // The dimension is rewritten to run from its first cell (A1 for a sheet with no rows) to
        // the widest column and the last row. "A1:C7" with five-column rows added up to row 9
        // gives "A1:E9".
        if (d->dimValueAt >= 0 && lastRowAfter > 0) {
            int r = 0, c = 0;
            const qsizetype colon = d->dimValue.indexOf(':');
            QByteArray first = colon < 0 ? d->dimValue : d->dimValue.left(colon);
            int lastColumn = std::max(widest - 1, d->maxColumn);
            if (colon >= 0 && parseCellRef(QByteArrayView(d->dimValue).sliced(colon + 1), &r, &c))
                lastColumn = std::max(lastColumn, c);
            if (d->lastRow == 0)
                first = "A1";
            edits.append({d->dimValueAt, d->dimValueLen,
                          first + ':' + columnName(std::max(lastColumn, 0)) +
                              QByteArray::number(lastRowAfter)});
        }
        Edit dataEdit;
        // An empty <sheetData/> is replaced by a start tag and row 1, then the rows and the end
        // tag.
        if (d->dataEmptyAt >= 0) {
            dataEdit = {d->dataEmptyAt, d->dataEmptyLen, '<' + p + "sheetData>" + newRow1};
            dataEdit.generate = [&, p](const Sink &out) {
                const QByteArray end = "</" + p + "sheetData>";
                return writeRows(out) && out(end.constData(), end.size());
            };
        } else {
            if (!headerCells.isEmpty()) {
                // Without a row 1, a whole new row 1 goes right after <sheetData>. In an empty
                // <row .../>, the "/>" becomes ">" followed by the cells and an end tag. Otherwise
                // the cells go before row 1's end tag; spans is dropped along with its leading
                // blank.
                if (!d->hasRow1) {
                    edits.append({d->headEnd, 0, newRow1});
                } else {
                    if (d->row1SpansAt >= 0)
                        edits.append({d->row1SpansAt, d->row1SpansLen, {}});
                    if (d->row1Empty)
                        edits.append({d->row1TagAt + d->row1TagLen - 2, 2,
                                      '>' + headerCells + "</" + p + "row>"});
                    else
                        edits.append({d->row1EndAt, 0, headerCells});
                }
            }
            // New rows are generated just before </sheetData>, after every existing row.
            dataEdit = {d->dataEnd, 0, {}};
            dataEdit.generate = writeRows;
        }
        edits.append(dataEdit);
    }

    // The new package.
    ZipWriter out;
    if (!out.open(outPath)) {
        *error = QStringLiteral("无法写入新的工作簿文件");
        return false;
    }
    bool tooLarge = false;
    // Each streamed part is repacked at kLevel, with the old entry's date and attributes or, for a
    // new part, dated now. The entry is closed even when streaming failed.
    auto streamPart = [&](int entry, const QByteArray &name, const unz_file_info64 *info,
                          const QList<Edit> &e) {
        if (!out.begin(name, info))
            return false;
        EditStream stream(e, [&out](const char *data, qint64 n) { return out.write(data, n); });
        const bool ok = d->zip.stream(
                            entry, [&](const char *data, qint64 n) { return stream.feed(data, n); },
                            &tooLarge) &&
                        stream.finish();
        return out.end() && ok;
    };
    bool ok = true;
    const QList<EntryInfo> &entries = d->zip.entries();
    // Entries are written in source order, so the check can compare them by index; new parts go
    // after all of them.
    for (int i = 0; ok && i < entries.size(); ++i) {
        const EntryInfo &e = entries.at(i);
        if (i == d->sheetEntry && !addSheet) {
            ok = streamPart(i, e.name, &e.info, edits);
            d->changed << QString::fromUtf8(e.name);
        } else if ((addSheet || backup) &&
                   (i == d->workbookIndex || i == d->relsIndex || i == d->typesIndex)) {
            ok = out.put(e.name, &e.info,
                         i == d->workbookIndex ? workbookBytes
                         : i == d->relsIndex   ? relsBytes
                                               : typesBytes);
            d->changed << QString::fromUtf8(e.name);
        } else {
            ok = out.copyRaw(d->zip.handle(), e);
        }
    }
    // The backup is streamed from the source sheet again with only backupEdits applied, so it
    // holds none of the new rows.
    if (ok && backup) {
        // The old content as it was, under the backup's name.
        ok = streamPart(d->sheetEntry, newPart.toUtf8(), nullptr, d->backupEdits);
        d->changed << newPart;
    } else if (ok && addSheet) {
        // A new sheet holds a dimension from A1 to the widest column and the last row (at least
        // row 1), then row 1 and the rows.
        const QByteArray head =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" +
            xmlAttr(d->mainNs.isEmpty() ? QLatin1String(kMainNs) : d->mainNs) +
            "\"><dimension ref=\"A1:" + columnName(std::max(widest - 1, 0)) +
            QByteArray::number(std::max<qint64>(lastNew, 1)) + "\"/><sheetData>" + newRow1;
        const QByteArray tail = "</sheetData></worksheet>";
        const Sink sink = [&out](const char *data, qint64 n) { return out.write(data, n); };
        ok = out.begin(newPart.toUtf8(), nullptr) && out.write(head.constData(), head.size()) &&
             writeRows(sink) && out.write(tail.constData(), tail.size());
        ok = out.end() && ok;
        d->changed << newPart;
    }
    // The archive is closed even after a failure, and an error on closing also fails the write.
    ok = out.close() && ok;
    // The message prefers cancellation, then the size limit, then the XML check's reason, then the
    // system's reason.
    if (!ok) {
        if (cancelled && *cancelled)
            *error = QStringLiteral("cancelled");
        else if (tooLarge)
            *error = unpackedTooLarge();
        else
            *error = QStringLiteral("写入新的工作簿时出错 (%1)")
                         .arg(!why.isEmpty()            ? why
                              : !out.reason().isEmpty() ? out.reason()
                                                        : QStringLiteral("write failed"));
        return false;
    }

    // The check of what was written: the same parts in the same order, the copies with
    // the same packed size and CRC, the new and changed parts whole (their CRC) and the
    // small ones sound XML.
    Archive check;
    QString reason;
    if (!check.open(outPath, &reason)) {
        *error = QStringLiteral("新的工作簿无法读回 (%1)").arg(reason);
        return false;
    }
    const QList<EntryInfo> &written = check.entries();
    // One more entry is expected when a part was added.
    ok = written.size() == entries.size() + ((addSheet || backup) ? 1 : 0);
    for (int i = 0; ok && i < written.size(); ++i) {
        const EntryInfo &w = written.at(i);
        const QString name = QString::fromUtf8(w.name);
        if (d->changed.contains(name)) {
            QByteArray small;
            const bool isIndex = name == d->workbookPart || name == d->workbookRels ||
                                 name == QLatin1String("[Content_Types].xml");
            // Index parts are read and parsed. Other changed parts are streamed to their end,
            // which checks their CRC. Copied parts must match the source's name, CRC and sizes.
            ok = isIndex ? check.read(i, &small) && wellFormed(small, &reason)
                         : check.stream(i, [](const char *, qint64) { return true; });
        } else {
            const EntryInfo &e = entries.at(i);
            ok = w.name == e.name && w.info.crc == e.info.crc &&
                 w.info.compressed_size == e.info.compressed_size &&
                 w.info.uncompressed_size == e.info.uncompressed_size;
        }
        if (!ok)
            reason = QStringLiteral("part %1").arg(name);
    }
    if (!ok) {
        *error = QStringLiteral("新的工作簿不完整 (%1)").arg(reason);
        return false;
    }
    return true;
}

} // namespace Xlsx
