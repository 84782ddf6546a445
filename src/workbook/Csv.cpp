/*
 * Decodes CSV bytes by trying UTF-8, GB18030 and code page 936 in turn, splits the decoded text
 * into records with Parser, and writes records as quoted lines. decodeWith drives each attempt. It
 * calls a restart callback that rebuilds the parser and empties the output, rewinds the byte
 * source, and hands each decoded piece to a sink, so records from a failed attempt never survive.
 * parse reads bytes held in memory into rows; readFile reads a file in chunks into a Sheet and
 * reports progress.
 */
#include "workbook/Csv.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

#include <memory>

namespace Csv {

bool looksLikeFormula(const QString &value) {
    if (value.isEmpty())
        return false;
    const QChar first = value.at(0);
    if (first != u'=' && first != u'+' && first != u'-' && first != u'@' && first != u'\t' &&
        first != u'\r')
        return false;
    // Plain numbers such as "-5", "+1.5e3" or "-12%" start like a formula but stay unguarded;
    // "-A1" or "=1" match nothing here and count as formulas.
    static const QRegularExpression number(
        QStringLiteral("^[+-]?(\\d+(\\.\\d*)?|\\.\\d+)([eE][+-]?\\d+)?%?$"));
    return !number.match(value).hasMatch();
}

QString unguarded(const QString &field) {
    // The apostrophe is dropped only when what follows would be guarded, so "'=SUM(A1)" loses it
    // and "'007" keeps it.
    if (field.size() >= 2 && field.at(0) == u'\'' && looksLikeFormula(field.mid(1)))
        return field.mid(1);
    return field;
}

QString line(const QStringList &fields, bool guard) {
    QString out;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i)
            out += u',';
        QString text = fields.at(i);
        if (guard) {
            text.remove(QChar(0));
            if (looksLikeFormula(text))
                text.prepend(u'\'');
        }
        // Every field is quoted, so separators and line breaks inside it need nothing beyond the
        // doubled quotes.
        text.replace(u'"', QLatin1String("\"\""));
        out += u'"';
        out += text;
        out += u'"';
    }
    out += QLatin1String("\r\n");
    return out;
}

QString notTextMessage() {
    return QStringLiteral("文件不是UTF-8或GBK编码的文本文件，无法导入!");
}

namespace {

// Splits text fed to it piece by piece into records; each record goes to onRecord as
// it ends. A blank line is a record without fields.
class Parser {
public:
    Parser(const ReadOptions &options, std::function<void(QStringList &)> onRecord)
        : m_options(options), m_onRecord(std::move(onRecord)) {
        if (!options.detectSeparator)
            m_sep = u',';
    }
    void feed(QStringView text) {
        // Until the separator is known, text collects in m_head. Only a line end settles it, so
        // the first line may arrive split over several pieces.
        if (m_sep.isNull()) {
            m_head += text;
            if (!m_head.contains(u'\n'))
                return;
            startWithHead();
            return;
        }
        run(text);
    }
    void finish() {
        if (m_sep.isNull())
            startWithHead();
        // Flushes the last record when the text ends without a line end. A text ending with one
        // leaves nothing pending, so no empty record follows.
        if (m_pending || !m_field.isEmpty()) {
            endField();
            m_onRecord(m_fields);
        }
    }

private:
    void startWithHead() {
        const qsizetype end = m_head.indexOf(u'\n');
        const QStringView first = QStringView(m_head).left(end < 0 ? m_head.size() : end);
        // Comma goes before tab, and tab before semicolon, so a first line "a;b<tab>c" is split at
        // tabs.
        m_sep = first.contains(u',')    ? u','
                : first.contains(u'\t') ? u'\t'
                : first.contains(u';')  ? u';'
                                        : u',';
        // The head is moved out and m_head is left empty for good, since the separator is now set
        // and feed no longer uses it.
        const QString head = std::move(m_head);
        m_head.clear();
        run(head);
    }
    void endField() {
        m_fields << (m_options.unguard ? unguarded(m_field) : m_field);
        m_field.clear();
    }
    void run(QStringView text) {
        const qsizetype n = text.size();
        for (qsizetype i = 0; i < n; ++i) {
            const QChar ch = text.at(i);
            // m_afterQuote and m_afterCr live across calls, so a doubled quote or a CRLF split
            // between two pieces still reads as one.
            if (m_afterQuote) {
                // A quote inside a quoted field: doubled it stands for itself, else it
                // closes the field.
                m_afterQuote = false;
                if (ch == u'"') {
                    m_field += u'"';
                    continue;
                }
                // After a closing quote, the character is handled below as unquoted text, so the
                // field "a"b reads as ab.
                m_quoted = false;
            }
            if (m_afterCr) {
                m_afterCr = false;
                if (ch == u'\n')
                    continue;
            }
            if (m_quoted) {
                if (ch == u'"')
                    m_afterQuote = true;
                else
                    m_field += ch;
            } else if (ch == u'"' && m_field.isEmpty()) {
                // A quote opens quoting only at the start of a field; anywhere else it is copied
                // as text.
                m_quoted = true;
                m_pending = true;
            } else if (ch == m_sep) {
                endField();
                // m_pending makes a line holding only a separator yield two empty fields instead
                // of a blank record.
                m_pending = true;
            } else if (ch == u'\r' || ch == u'\n') {
                // A lone CR also ends a line; an LF right after a CR is skipped.
                m_afterCr = ch == u'\r';
                if (m_pending || !m_field.isEmpty())
                    endField();
                m_onRecord(m_fields); // a line without anything is a blank record
                m_fields.clear();
                m_pending = false;
            } else {
                m_field += ch;
                m_pending = true;
            }
        }
    }

    ReadOptions m_options;
    std::function<void(QStringList &)> m_onRecord;
    QChar m_sep;
    QString m_head; // the text before the first line end, while the separator is unknown
    QStringList m_fields;
    QString m_field;
    bool m_quoted = false;
    bool m_afterQuote = false;
    bool m_afterCr = false;
    bool m_pending = false; // the record has begun
};

// The decoders tried in turn: the first that takes every byte wins. Code page 936 is
// GBK as GB18030 reads it, and the single byte 0x80 for the euro sign, which GB18030
// writes as A2 E3.
struct Decoding {
    QString name;
    std::unique_ptr<QStringDecoder> decoder;
    bool cp936 = false;
    int follow = 0; // bytes still to come of a character of two or four bytes
    bool afterLead = false;

    QString decode(QByteArrayView bytes) {
        if (!cp936)
            return decoder->decode(bytes);
        // Rewrites only a 0x80 that stands where a character begins. A lead byte 0x81–0xFE sets
        // afterLead, so a 0x80 as second byte passes unchanged. A second byte 0x30–0x39 marks a
        // four-byte character, whose last two bytes are passed over. For example, bytes 41 80
        // become 41 A2 E3, while 81 80 stay as they are. The state carries over between chunks.
        QByteArray mapped;
        mapped.reserve(bytes.size() + 16);
        for (char ch : bytes) {
            const uchar b = uchar(ch);
            if (follow > 0) {
                --follow;
            } else if (afterLead) {
                afterLead = false;
                if (b >= 0x30 && b <= 0x39)
                    follow = 2; // the second of four bytes
            } else if (b == 0x80) {
                mapped += "\xA2\xE3";
                continue;
            } else if (b >= 0x81 && b <= 0xFE) {
                afterLead = true;
            }
            mapped += char(b);
        }
        return decoder->decode(mapped);
    }
    bool hasError() const { return decoder->hasError(); }
};

Decoding decoding(int attempt) {
    switch (attempt) {
    case 0:
        return {utf8Name(), std::make_unique<QStringDecoder>(QStringDecoder::Utf8)};
    case 1:
        return {gbName(), std::make_unique<QStringDecoder>("GB18030")};
    case 2:
        return {cp936Name(), std::make_unique<QStringDecoder>("GB18030"), true};
    default:
        return {};
    }
}
constexpr int kDecodings = 3;

// Reads chunks of bytes (a BOM taken off the first) and decodes them with one encoding
// after another until one takes them all; parse receives each decoded piece.
template <typename Source>
int decodeWith(Source &source, const std::function<void()> &restart,
               const std::function<bool(QStringView)> &sink, bool *stopped) {
    for (int attempt = 0; attempt < kDecodings; ++attempt) {
        Decoding d = decoding(attempt);
        if (!d.decoder || !d.decoder->isValid())
            continue;
        restart();
        source.rewind();
        bool first = true, bad = false;
        QByteArray chunk;
        while (source.next(&chunk)) {
            QByteArrayView bytes(chunk);
            // Ends every attempt at once, not only this one.
            if (bytes.contains('\0')) {
                return -1; // NUL bytes: a binary file or UTF-16, no text of ours
            }
            if (first && bytes.startsWith("\xEF\xBB\xBF"))
                bytes = bytes.sliced(3);
            first = false;
            const QString text = d.decode(bytes);
            // The error state is checked after each chunk, so a wrong encoding is abandoned at its
            // first bad chunk rather than read to the end.
            if (d.hasError()) {
                bad = true;
                break;
            }
            if (!sink(text)) {
                *stopped = true;
                return -1;
            }
        }
        if (source.failed())
            return -1;
        if (!bad)
            return attempt;
    }
    return -1;
}

struct MemorySource {
    const QByteArray &bytes;
    // Gives the whole array as its one chunk; rewind lets each attempt read it again. The array is
    // held by reference and must outlive the source.
    bool done = false;
    void rewind() { done = false; }
    bool next(QByteArray *chunk) {
        if (done)
            return false;
        done = true;
        *chunk = bytes;
        return true;
    }
    bool failed() const { return false; }
};

struct FileSource {
    QFile &file;
    const ProgressFn &progress;
    bool error = false;
    void rewind() { file.seek(0); }
    bool next(QByteArray *chunk) {
        if (file.atEnd())
            return false;
        *chunk = file.read(1 << 20);
        // Reads chunks of 1 MiB. An empty read with an error set is a failure; an empty read
        // without one is the end of the file.
        if (chunk->isEmpty() && file.error() != QFileDevice::NoError) {
            error = true;
            return false;
        }
        return !chunk->isEmpty();
    }
    bool failed() const { return error; }
};

} // namespace

bool parse(const QByteArray &bytes, QList<QStringList> *rows, QString *encoding, QString *error,
           const ReadOptions &options) {
    std::unique_ptr<Parser> parser;
    MemorySource source{bytes};
    bool stopped = false;
    const int found = decodeWith(
        source,
        [&] {
            rows->clear();
            parser = std::make_unique<Parser>(
                options, [rows](QStringList &fields) { rows->append(std::move(fields)); });
        },
        [&](QStringView text) {
            parser->feed(text);
            return true;
        },
        &stopped);
    // The sink here never stops, so a negative result means the bytes are not text.
    if (found < 0) {
        rows->clear();
        *error = notTextMessage();
        return false;
    }
    parser->finish();
    *encoding = decoding(found).name;
    return true;
}

FileResult readFile(const QString &path, Workbook::Sheet *sheet, QString *encoding,
                    const ProgressFn &progress, const ReadOptions &options) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {FileResult::Failed, QStringLiteral("无法打开文件: ") + f.errorString()};
    const qint64 total = std::max<qint64>(f.size(), 1);
    FileSource source{f, progress};
    std::unique_ptr<Parser> parser;
    int line = 0;
    const QString name = sheet->name;
    bool stopped = false;
    const int found = decodeWith(
        source,
        [&] {
            *sheet = Workbook::Sheet();
            sheet->name = name;
            line = 0;
            // Records are numbered from 1, and a blank record takes a number too.
            parser = std::make_unique<Parser>(
                options, [&](QStringList &fields) { sheet->addRow(++line, fields); });
        },
        [&](QStringView text) {
            parser->feed(text);
            // Progress is reported after each chunk as the bytes read so far out of the file's
            // size; false cancels.
            return !progress || progress(f.pos(), total);
        },
        &stopped);
    // This must be tested first, because a cancelled read also leaves found at -1.
    if (stopped)
        return {FileResult::Cancelled, {}};
    if (source.failed())
        return {FileResult::Failed, QStringLiteral("读取文件时出错: ") + f.errorString()};
    if (found < 0) {
        *sheet = Workbook::Sheet();
        return {FileResult::Failed, notTextMessage()};
    }
    parser->finish();
    *encoding = decoding(found).name;
    return {};
}

} // namespace Csv
