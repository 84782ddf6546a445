/*
 * Reads an .xlsx workbook into a Book by unpacking it with minizip's unzip API. The package
 * relationships lead to the workbook part, and the workbook's relationships lead to its styles,
 * shared strings and sheets, which are read in that order. Archive reads small parts whole and
 * streams sheets through an Entry device. Both add to one count of unpacked bytes that is checked
 * against g_maxUnpacked, which setMaxUnpackedBytes changes. readBook parses every cell, while
 * countBook only counts rows and cells from the bytes; shiftFormula moves the references of a
 * shared formula to the cell that uses it.
 */
#include "export/XlsxReader.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QXmlStreamReader>

#include <unzip.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <limits>
#include <memory>

namespace Xlsx {

// Numbers keep up to 15 significant digits, so a stored 0.30000000000000004 shows as "0.3".
// Booleans show as TRUE or FALSE, and text and error cells return their text as stored.
QString Cell::displayText() const
{
    switch (kind) {
    case Number:
        return QString::number(number, 'g', 15);
    case Boolean:
        return number != 0 ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    case Text:
    case Error:
        break;
    }
    return text;
}

// Linear search that returns the first sheet whose name matches under cs, or -1 when no sheet
// does.
int Book::indexOf(const QString &name, Qt::CaseSensitivity cs) const
{
    for (int i = 0; i < sheets.size(); ++i)
        if (sheets.at(i).name.compare(name, cs) == 0)
            return i;
    return -1;
}

namespace {

// The most bytes the parts of one workbook may unpack to: a small file that unpacks to
// more (a "zip bomb") is refused instead of filling the memory.
qint64 g_maxUnpacked = kMaxUnpackedBytes;

// The limit is shown in whole MiB by shifting, so a limit under 1 MiB set for tests shows as 0.
QString tooLarge()
{
    return QStringLiteral("the workbook unpacks to more than %1 MB (工作簿太大)").arg(g_maxUnpacked >> 20);
}

// One open zip archive; entries are read whole.
class Archive {
public:
    // The path is encoded for the file system. When unzOpen64 fails, m_zip stays null and isOpen()
    // reports it; the other members must not be used then.
    explicit Archive(const QString &path)
    {
        const QByteArray native = QFile::encodeName(path);
        m_zip = unzOpen64(native.constData());
    }
    ~Archive()
    {
        if (m_zip)
            unzClose(m_zip);
    }
    Archive(const Archive &) = delete;
    Archive &operator=(const Archive &) = delete;

    bool isOpen() const { return m_zip != nullptr; }

    // The uncompressed size of an entry, 0 when there is none.
    qint64 size(const QString &name)
    {
        // The flag 2 asks minizip for a case-insensitive match. Locating the entry also makes it
        // the current one, which open() relies on. A missing entry and an empty one both give 0.
        const QByteArray entry = name.toUtf8();
        unz_file_info64 info{};
        if (unzLocateFile(m_zip, entry.constData(), 2) != UNZ_OK ||
            unzGetCurrentFileInfo64(m_zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            return 0;
        return qint64(info.uncompressed_size);
    }

    // Reads the entry name (package part names are not case-sensitive). Returns false
    // with *missing set when there is no such entry, false with *missing clear when the
    // entry is damaged.
    bool read(const QString &name, QByteArray *out, bool *missing = nullptr)
    {
        // Cleared first, so that the caller sees false with *missing clear for every failure
        // except a missing entry.
        if (missing)
            *missing = false;
        const QByteArray entry = name.toUtf8();
        if (unzLocateFile(m_zip, entry.constData(), 2) != UNZ_OK) {
            if (missing)
                *missing = true;
            return false;
        }
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(m_zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            return false;
        // Checked before unpacking. The declared size must fit in half of int's range and in what
        // is left of the byte budget. For example, with a 1 GiB limit and 900 MiB already
        // unpacked, an entry that declares 200 MiB is refused here.
        if (info.uncompressed_size > quint64(std::numeric_limits<int>::max() / 2) ||
            qint64(info.uncompressed_size) > g_maxUnpacked - m_unpacked) {
            m_tooLarge = true;
            return false;
        }
        if (unzOpenCurrentFile(m_zip) != UNZ_OK)
            return false;
        out->clear();
        // The reservation is capped at 1 MiB, so a false size in the directory cannot force a
        // large allocation before any data arrives.
        out->reserve(qsizetype(std::min<quint64>(info.uncompressed_size, 1 << 20)));
        char buffer[65536];
        bool ok = true;
        for (;;) {
            const int n = unzReadCurrentFile(m_zip, buffer, sizeof buffer);
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0)
                break;
            // The real bytes are counted again here, because the declared size checked above may
            // be smaller than what the entry unpacks to.
            m_unpacked += n;
            if (out->size() + n > std::numeric_limits<int>::max() / 2 || m_unpacked > g_maxUnpacked) {
                m_tooLarge = true;
                ok = false;
                break;
            }
            out->append(buffer, n);
        }
        // Closing checks the entry's CRC.
        if (unzCloseCurrentFile(m_zip) != UNZ_OK)
            ok = false;
        return ok;
    }

    // Opens an entry for reading piece by piece through a device, so that a large sheet
    // never has to be held whole. Close the device before the next entry is opened.
    class Entry : public QIODevice {
    public:
        // Points at the archive's byte count and too-large flag, so the limit covers every part
        // read, whether whole or through a device.
        Entry(unzFile zip, qint64 size, qint64 *unpacked, bool *tooLarge)
            : m_zip(zip), m_size(size), m_unpacked(unpacked), m_tooLarge(tooLarge)
        {
        }
        ~Entry() override { close(); }
        qint64 size() const override { return m_size; }
        bool damaged() const { return m_damaged; }
        // A damaged entry ends where it broke, so that the XML reader stops there
        // instead of waiting for more data.
        bool atEnd() const override { return m_damaged || QIODevice::atEnd(); }
        void close() override
        {
            // The isOpen() guard stops the destructor from closing the zip entry a second time
            // after an explicit close().
            if (isOpen() && unzCloseCurrentFile(m_zip) != UNZ_OK) // checks the CRC
                m_damaged = true;
            QIODevice::close();
        }

    protected:
        qint64 readData(char *data, qint64 maxSize) override
        {
            // At most 1 MiB is asked for per call, which keeps the request within the unsigned
            // length that unzReadCurrentFile takes.
            const int n = unzReadCurrentFile(m_zip, data, unsigned(std::min<qint64>(maxSize, 1 << 20)));
            if (n < 0) {
                m_damaged = true;
                return -1;
            }
            // The size in the archive's directory may lie; what is unpacked counts.
            *m_unpacked += n;
            if (*m_unpacked > g_maxUnpacked) {
                *m_tooLarge = true;
                m_damaged = true;
                return -1;
            }
            return n;
        }
        // The device is read-only, so every write fails.
        qint64 writeData(const char *, qint64) override { return -1; }

    private:
        unzFile m_zip;
        qint64 m_size;
        qint64 *m_unpacked;
        bool *m_tooLarge;
        bool m_damaged = false;
    };

    // True once the parts read so far unpacked to more than the limit.
    bool tooLarge() const { return m_tooLarge; }

    // Only one Entry may be open at a time, because all of them use the archive's single current
    // entry. It returns null for a missing or empty entry, or when the entry cannot be opened.
    std::unique_ptr<Entry> open(const QString &name)
    {
        const qint64 length = size(name); // also makes it the current entry
        if (length <= 0 || unzOpenCurrentFile(m_zip) != UNZ_OK)
            return nullptr;
        auto entry = std::make_unique<Entry>(m_zip, length, &m_unpacked, &m_tooLarge);
        entry->open(QIODevice::ReadOnly);
        return entry;
    }

private:
    unzFile m_zip = nullptr;
    qint64 m_unpacked = 0;
    bool m_tooLarge = false;
};

// The element's name without a namespace prefix. Sheets are read without namespace
// processing, which makes reading them much faster.
QStringView localName(const QXmlStreamReader &xml)
{
    // For example, "x:row" gives "row". Only the part before the first colon is dropped.
    const QStringView name = xml.name();
    const qsizetype colon = name.indexOf(u':');
    return colon < 0 ? name : name.sliced(colon + 1);
}

// Text values may carry characters that XML cannot hold, escaped as _xHHHH_.
QString decodeEscapes(const QString &s)
{
    // Example: "A_x000D_B" gives A, a carriage return, then B. "_x005F_x0041_" gives "_x0041_",
    // because the underscore that closes the first escape is consumed with it. This is how
    // cellText keeps literal escapes intact.
    if (!s.contains(QLatin1String("_x")))
        return s;
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i) == u'_' && i + 6 < s.size() && s.at(i + 1) == u'x' && s.at(i + 6) == u'_') {
            // Exactly four hex digits (no sign, no blanks).
            const QStringView digits = QStringView(s).mid(i + 2, 4);
            bool ok = std::all_of(digits.begin(), digits.end(), [](QChar ch) { return isxdigit(ch.unicode()) && ch.unicode() < 128; });
            // When a digit check fails, the underscore is copied as it is and the scan goes on
            // from the next character.
            const uint code = ok ? digits.toUInt(&ok, 16) : 0;
            if (ok) {
                // Four hex digits fit in one UTF-16 unit, so an escaped surrogate becomes a lone
                // surrogate character.
                out.append(QChar(char16_t(code)));
                i += 6;
                continue;
            }
        }
        out.append(s.at(i));
    }
    return out;
}

// The text of a string item (<si> or <is>): its <t>, or the <t> of each run, but not
// the phonetic runs. The reader stands on the start element; ends on its end element.
QString readStringItem(QXmlStreamReader &xml)
{
    // depth counts the open elements, starting at 1 for the item itself. readElementText consumes
    // a <t> up to its end tag, so <t> never changes depth. The phonetic counter skips the text of
    // each <t> nested in <rPh>, so <si><r><t>Ab</t></r><rPh><t>x</t></rPh></si> gives "Ab".
    // Escapes are decoded once, over the joined text.
    QString text;
    int phonetic = 0;
    const int depthEnd = 1;
    int depth = depthEnd;
    while (depth > 0 && !xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const QStringView name = localName(xml);
            if (name == u"rPh") {
                ++phonetic;
                ++depth;
            } else if (name == u"t") {
                const QString t = xml.readElementText();
                if (!phonetic)
                    text += t;
            } else {
                ++depth;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            if (localName(xml) == u"rPh")
                --phonetic;
            --depth;
        }
    }
    return decodeEscapes(text);
}

// Relationship id -> (type, absolute part name) of one .rels part.
struct Relation {
    // The relationship type URI; callers match only its ending, such as "/worksheet".
    QString type;
    // An absolute part name without a leading slash, as resolveTarget gives it.
    QString target;
};

QString partDir(const QString &part)
{
    // "xl/workbook.xml" gives "xl/", and a name without a slash gives an empty string.
    const int slash = part.lastIndexOf(u'/');
    return slash < 0 ? QString() : part.left(slash + 1);
}

QString resolveTarget(const QString &base, const QString &target)
{
    // Example: base "xl/workbook.xml" with target "worksheets/sheet1.xml" gives
    // "xl/worksheets/sheet1.xml", and target "/xl/styles.xml" gives "xl/styles.xml". cleanPath
    // also folds "..".
    if (target.startsWith(u'/'))
        return QDir::cleanPath(target.mid(1));
    return QDir::cleanPath(partDir(base) + target);
}

QString relsPartOf(const QString &part)
{
    // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". The empty name gives "_rels/.rels",
    // which is the package's own relationships part.
    const int slash = part.lastIndexOf(u'/');
    return partDir(part) + QStringLiteral("_rels/") + part.mid(slash + 1) + QStringLiteral(".rels");
}

// External targets are skipped because they are not parts of the package. A repeated Id replaces
// the earlier one. A parse error is not reported; the relations read before it are returned.
QHash<QString, Relation> readRelations(const QByteArray &data, const QString &sourcePart)
{
    QHash<QString, Relation> out;
    QXmlStreamReader xml(data);
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"Relationship") {
            const auto attrs = xml.attributes();
            if (attrs.value(QLatin1String("TargetMode")) == u"External")
                continue;
            out.insert(attrs.value(QLatin1String("Id")).toString(),
                       {attrs.value(QLatin1String("Type")).toString(),
                        resolveTarget(sourcePart, attrs.value(QLatin1String("Target")).toString())});
        }
    }
    return out;
}

bool parseCellRef(QStringView ref, int *row, int *column)
{
    qsizetype i = 0;
    qint64 col = 0;
    while (i < ref.size() && ((ref.at(i) >= u'A' && ref.at(i) <= u'Z') || (ref.at(i) >= u'a' && ref.at(i) <= u'z'))) {
        col = col * 26 + (ref.at(i).toUpper().unicode() - 'A' + 1);
        if (col > kMaxColumns)
            return false;
        ++i;
    }
    if (i == 0 || i == ref.size())
        return false;
    // Every character must be a digit before toLongLong runs, so a sign or a blank cannot slip in.
    for (qsizetype k = i; k < ref.size(); ++k)
        if (ref.at(k) < u'0' || ref.at(k) > u'9')
            return false;
    bool ok = false;
    const qint64 r = ref.mid(i).toLongLong(&ok);
    if (!ok || r < 1 || r > kMaxRows)
        return false;
    *row = r - 1;
    *column = int(col - 1);
    return true;
}

// Reports every few thousand rows how far the reading has come; false cancels.
struct Progress {
    const ReadProgressFn *fn = nullptr;
    qint64 before = 0; // bytes of the sheets read before this one
    qint64 total = 1;
    bool cancelled = false;
    bool report(qint64 inSheet)
    {
        if (fn && *fn && !(*fn)(std::min(before + inSheet, total), total))
            cancelled = true;
        return !cancelled;
    }
};

// Streams one sheet into *sheet. Rows must have strictly rising numbers, and cells within a row
// strictly rising columns. A row or cell without an r attribute takes the place after the previous
// one. On failure *error is set; a stop through progress also leaves progress.cancelled set.
bool readSheet(QIODevice *data, const QStringList &shared, const QList<quint16> &xfFormats, Sheet *sheet,
               QString *error, Progress &progress, qint64 *cellsRead)
{
    struct SharedFormula {
        int row;
        int column;
        QString text;
    };
    // Keyed by the si attribute and local to this sheet; each entry remembers the anchor cell,
    // whose position later cells are shifted from.
    QHash<QString, SharedFormula> sharedFormulas; // by their number (si)
    int lastRow = -1;
    qint64 rowsSeen = 0;
    QXmlStreamReader xml(data);
    xml.setNamespaceProcessing(false);
    int nextRow = 0;
    Row *current = nullptr;
    int nextColumn = 0;
    bool inData = false;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::EndElement) {
            if (localName(xml) == u"sheetData")
                inData = false;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QStringView name = localName(xml);
        if (name == u"sheetData") {
            inData = true;
            continue;
        }
        if (!inData)
            continue;
        if (name == u"row") {
            bool ok = false;
            const QStringView number = xml.attributes().value(QLatin1String("r"));
            const qint64 given = number.toLongLong(&ok);
            // A missing r is allowed. A present one must be a whole number from 1 to kMaxRows.
            if (!number.isEmpty() && (!ok || given < 1 || given > kMaxRows)) {
                *error = QStringLiteral("row %1 in sheet %2 is beyond the last row of a workbook, %3 "
                                        "(行号超出工作表的上限)")
                             .arg(number, sheet->name)
                             .arg(kMaxRows);
                return false;
            }
            // Example: <row r="3"> gives index 2 and nextRow 3, so a following row without r gets
            // index 3.
            const int r = ok ? int(given - 1) : nextRow;
            // Reached only by a row without r that comes after row kMaxRows, since nextRow is then
            // kMaxRows.
            if (r >= kMaxRows) {
                *error = QStringLiteral("sheet %1 has more than %2 rows (行数超出工作表的上限)").arg(sheet->name).arg(kMaxRows);
                return false;
            }
            nextRow = r + 1;
            nextColumn = 0;
            // A repeated row number is refused as well, not merged with the earlier row.
            if (lastRow >= r) {
                *error = QStringLiteral("rows out of order in sheet %1").arg(sheet->name);
                return false;
            }
            lastRow = r;
            sheet->rows.append(Row{r, {}});
            // current is taken again after each append, because appending to a QList may move its
            // elements.
            current = &sheet->rows.last();
            // Character offsets of UTF-8 text: a close enough measure of bytes.
            if (++rowsSeen % 4096 == 0 && !progress.report(xml.characterOffset())) {
                *error = QStringLiteral("reading was cancelled");
                return false;
            }
            continue;
        }
        // Cells outside sheetData, or before the first row, are ignored.
        if (name != u"c" || !current)
            continue;

        const auto attrs = xml.attributes();
        int r = current->row;
        int c = nextColumn;
        const QStringView ref = attrs.value(QLatin1String("r"));
        // A cell whose reference names another row is refused, not moved to that row.
        if (!ref.isEmpty() && (!parseCellRef(ref, &r, &c) || r != current->row)) {
            *error = QStringLiteral("bad cell reference %1 in sheet %2 (a row up to %3 and a column up to "
                                    "%4 were expected; 单元格位置无效或超出上限)")
                         .arg(ref, sheet->name)
                         .arg(kMaxRows)
                         .arg(kMaxColumns);
            return false;
        }
        // Reached through cells without r, whose nextColumn can grow past the last column.
        if (c >= kMaxColumns) {
            *error = QStringLiteral("sheet %1 has more than %2 columns (列数超出工作表的上限)").arg(sheet->name).arg(kMaxColumns);
            return false;
        }
        // cellsRead is shared by every sheet of the book, so kMaxCells bounds the whole workbook.
        if (++*cellsRead > kMaxCells) {
            *error = QStringLiteral("the workbook holds more than %1 cells (单元格太多)").arg(kMaxCells);
            return false;
        }
        nextColumn = c + 1;
        const QStringView type = attrs.value(QLatin1String("t"));
        // A missing s attribute reads as 0.
        const int style = attrs.value(QLatin1String("s")).toInt();

        Cell cell;
        cell.column = c;
        // Style 0 and styles outside cellXfs get format index 0.
        cell.format = style > 0 && style < xfFormats.size() ? xfFormats.at(style) : 0;
        QString value;
        QString formula;
        bool hasValue = false;
        bool inlineText = false;
        // Reads the cell's children up to its end tag. readElementText consumes each <v> and <f>
        // with its end tag.
        while (!xml.atEnd()) {
            const auto t = xml.readNext();
            if (t == QXmlStreamReader::EndElement && localName(xml) == u"c")
                break;
            if (t != QXmlStreamReader::StartElement)
                continue;
            if (localName(xml) == u"v") {
                value = xml.readElementText();
                // An empty <v> counts as no value.
                hasValue = !value.isEmpty();
            } else if (localName(xml) == u"f") {
                const auto fa = xml.attributes();
                const QString ft = fa.value(QLatin1String("t")).toString();
                const QString si = fa.value(QLatin1String("si")).toString();
                const QString f = xml.readElementText();
                if (ft == u"shared") {
                    // The first cell of a shared formula holds its text; the others
                    // hold only its number and get the text moved to their place.
                    if (!f.isEmpty()) {
                        // A later anchor that reuses the same si replaces the earlier one.
                        sharedFormulas.insert(si, {r, c, f});
                        formula = f;
                    } else if (const auto m = sharedFormulas.constFind(si); m != sharedFormulas.constEnd()) {
                        // Example: an anchor at B2 holding "A1+1", used from B4, is shifted by 2
                        // rows and 0 columns and becomes "A3+1".
                        formula = shiftFormula(m->text, r - m->row, c - m->column);
                    }
                } else if (ft != u"array" && ft != u"dataTable") {
                    // Array and data-table formulas are not kept as formulas; their cells keep
                    // only their values.
                    formula = f;
                }
            } else if (localName(xml) == u"is") {
                value = readStringItem(xml);
                hasValue = true;
                inlineText = true;
            }
        }
        if (!formula.isEmpty()) {
            cell.hasFormula = true;
            // The formula is recorded even when the cell has no value, and it is then kept as an
            // uncalculated cell below.
            sheet->formulas.insert(Sheet::formulaKey(r, c), formula);
        }
        if (!hasValue && formula.isEmpty())
            continue; // a formatted but empty cell
        if (!hasValue) {
            // A formula never calculated: kept, the spreadsheet program calculates it.
            cell.kind = Cell::Number;
        } else if (type == u"s") {
            bool ok = false;
            // The value is an index into the shared strings: <v>3</v> takes shared[3]. An index
            // outside the list fails the whole read.
            const int index = value.trimmed().toInt(&ok);
            if (!ok || index < 0 || index >= shared.size()) {
                *error = QStringLiteral("bad shared string in sheet %1").arg(sheet->name);
                return false;
            }
            cell.kind = Cell::Text;
            cell.text = shared.at(index);
        } else if (type == u"inlineStr" || inlineText) {
            cell.kind = Cell::Text;
            // Inline text was already decoded by readStringItem, so it is not decoded a second
            // time.
            cell.text = value;
        } else if (type == u"str" || type == u"d") {
            cell.kind = Cell::Text;
            // Date cells (t="d") are kept as their text.
            cell.text = decodeEscapes(value);
        } else if (type == u"b") {
            cell.kind = Cell::Boolean;
            // Only "1" is true; any other value reads as false.
            cell.number = value.trimmed() == u"1" ? 1 : 0;
        } else if (type == u"e") {
            cell.kind = Cell::Error;
            cell.text = value;
        } else {
            bool ok = false;
            // Cells without a type, or with any type not handled above, must hold a number.
            cell.number = value.trimmed().toDouble(&ok);
            if (!ok) {
                *error = QStringLiteral("bad number in sheet %1").arg(sheet->name);
                return false;
            }
            cell.kind = Cell::Number;
        }
        // Checked after the value is read, so a cell that repeats a column is refused too.
        if (!current->cells.isEmpty() && current->cells.constLast().column >= c) {
            *error = QStringLiteral("cells out of order in sheet %1").arg(sheet->name);
            return false;
        }
        current->cells.append(std::move(cell));
    }
    // This also catches a sheet that stops early. A damaged Entry reports atEnd, so the reader
    // sees the document end prematurely.
    if (xml.hasError()) {
        *error = QStringLiteral("damaged sheet %1: %2").arg(sheet->name, xml.errorString());
        return false;
    }
    // Rows that hold only formatting are dropped.
    sheet->rows.removeIf([](const Row &row) { return row.cells.isEmpty(); });
    // Counted after the formatting-only rows are dropped.
    sheet->rowCount = sheet->rows.size();
    for (const Row &row : std::as_const(sheet->rows))
        sheet->cellCount += row.cells.size();
    return true;
}

} // namespace

namespace {

// Counts the rows and cells of a sheet this program has just written, without parsing
// it: in the XML of a sheet a "<" only starts a tag (texts have it escaped), so "<row"
// and "<c" tags inside sheetData can be counted straight from the bytes. Each row
// written holds a cell, and no empty cells are written. The sheet must end with
// "</worksheet>", so that a part cut short after its last cell is found as well.
bool scanSheet(QIODevice *data, Sheet *sheet, QString *error)
{
    static const char kData[] = "<sheetData";
    static const char kDataEnd[] = "</sheetData>";
    QByteArray pending; // the unscanned tail of the previous piece
    bool inData = false;
    bool dataDone = false;
    QByteArray tail; // the last bytes read, for the end check
    char buffer[1 << 16];
    for (;;) {
        const qint64 n = data->read(buffer, sizeof buffer);
        if (n < 0) {
            *error = QStringLiteral("damaged sheet %1").arg(sheet->name);
            return false;
        }
        if (n == 0)
            break;
        // The unscanned tail of the last read is put in front, so a tag split across two reads is
        // seen whole.
        const QByteArray chunk = pending + QByteArray::fromRawData(buffer, n);
        const char *bytes = chunk.constData();
        const qsizetype size = chunk.size();
        // A tag is looked at only when its first 12 bytes are all here.
        const qsizetype stop = size - 12;
        qsizetype i = 0;
        // 12 is the length of "</sheetData>", the longest tag compared below.
        while (i < stop) {
            const char *found = static_cast<const char *>(std::memchr(bytes + i, '<', size_t(size - i)));
            const qsizetype lt = found ? found - bytes : size;
            // A "<" within the last 12 bytes is left in pending and looked at after the next read.
            if (lt >= stop) {
                i = lt;
                break;
            }
            const char *t = found + 1;
            if (!inData) {
                // dataDone keeps a second sheetData from being counted.
                if (!dataDone && std::memcmp(found, kData, sizeof kData - 1) == 0)
                    inData = true;
            } else if (t[0] == 'c' && (t[1] == ' ' || t[1] == '>')) {
                // Only "<c " or "<c>" counts, so longer tag names that begin with c do not.
                ++sheet->cellCount;
            } else if (t[0] == 'r' && t[1] == 'o' && t[2] == 'w' && (t[3] == ' ' || t[3] == '>')) {
                ++sheet->rowCount;
            } else if (t[0] == '/' && std::memcmp(found, kDataEnd, sizeof kDataEnd - 1) == 0) {
                inData = false;
                dataDone = true;
            }
            i = lt + 1;
        }
        // From the first unexamined byte on. When the loop broke at a "<", that "<" is kept.
        pending = chunk.mid(std::min(i, size));
        // The last 64 bytes are kept across reads for the closing-tag check.
        tail = (tail + QByteArray(buffer, int(n))).right(64);
    }
    // After the last read, the end tag may sit in the unscanned final bytes. For example, in a
    // sheet ending "</sheetData></worksheet>" the end tag falls within the last 12 bytes of the
    // final read's chunk.
    if (inData && pending.contains(kDataEnd))
        dataDone = true;
    // trimmed() lets trailing whitespace follow the closing tag.
    if (!dataDone || !tail.trimmed().endsWith("</worksheet>")) {
        *error = QStringLiteral("sheet %1 is cut short").arg(sheet->name);
        return false;
    }
    return true;
}

// Order: package relationships, workbook part, the workbook's relationships, styles, shared
// strings, then each sheet in workbook order. With countOnly, styles and shared strings are
// skipped and sheets are only scanned. Any sheet that fails stops the whole read.
bool readArchive(Archive &zip, Book *book, QString *error, const ReadProgressFn &progressFn, bool *cancelled,
                 bool countOnly)
{
    QByteArray data;

    // The main part, found through the package relationships.
    QString workbookPart = QStringLiteral("xl/workbook.xml");
    if (zip.read(QStringLiteral("_rels/.rels"), &data)) {
        const auto rels = readRelations(data, QString());
        for (const Relation &rel : rels)
            if (rel.type.endsWith(QLatin1String("/officeDocument")))
                workbookPart = rel.target;
    }
    if (!zip.read(workbookPart, &data)) {
        *error = QStringLiteral("not a workbook (no %1)").arg(workbookPart);
        return false;
    }
    struct SheetRef {
        QString name;
        QString relId;
        bool hidden = false;
    };
    QList<SheetRef> refs;
    {
        QXmlStreamReader xml(data);
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != u"sheet")
                continue;
            SheetRef ref;
            for (const QXmlStreamAttribute &a : xml.attributes()) {
                if (a.name() == u"name")
                    ref.name = a.value().toString();
                else if (a.name() == u"id" && !a.namespaceUri().isEmpty())
                    ref.relId = a.value().toString();
                else if (a.name() == u"state")
                    ref.hidden = a.value() != u"visible";
            }
            refs.append(ref);
        }
        if (xml.hasError()) {
            *error = QStringLiteral("damaged workbook part: %1").arg(xml.errorString());
            return false;
        }
    }

    QHash<QString, Relation> rels;
    // Without this part rels stays empty, and every sheet then fails with "has no part".
    if (zip.read(relsPartOf(workbookPart), &data))
        rels = readRelations(data, workbookPart);

    // The number format of each cell style (cellXfs), as an index in book->formats.
    QList<quint16> xfFormats;
    for (const Relation &rel : std::as_const(rels)) {
        // Only the first styles relation that can be read is used; the loop ends after it.
        if (countOnly || !rel.type.endsWith(QLatin1String("/styles")) || !zip.read(rel.target, &data))
            continue;
        QHash<int, QString> codes;
        QHash<int, quint16> used; // numFmtId -> index
        QXmlStreamReader xml(data);
        bool inXfs = false;
        while (!xml.atEnd()) {
            const auto token = xml.readNext();
            if (token == QXmlStreamReader::EndElement && xml.name() == u"cellXfs")
                inXfs = false;
            if (token != QXmlStreamReader::StartElement)
                continue;
            const auto a = xml.attributes();
            if (xml.name() == u"numFmt") {
                codes.insert(a.value(QLatin1String("numFmtId")).toInt(), a.value(QLatin1String("formatCode")).toString());
            } else if (xml.name() == u"cellXfs") {
                inXfs = true;
            } else if (inXfs && xml.name() == u"xf") {
                const int id = a.value(QLatin1String("numFmtId")).toInt();
                quint16 index = 0;
                // Index 0 stands for no number format, which is the entry read() puts first in
                // book->formats. The cap keeps each index within quint16.
                if (id > 0 && book->formats.size() < 60000) {
                    const auto u = used.constFind(id);
                    if (u != used.constEnd()) {
                        index = *u;
                    } else {
                        NumFormat f;
                        if (codes.contains(id))
                            f.code = codes.value(id);
                        else
                            f.builtin = id < 164 ? id : 0;
                        if (f.builtin || !f.code.isEmpty()) {
                            index = quint16(book->formats.size());
                            book->formats.append(f);
                        }
                        // Cached even when the index is 0, so each numFmtId is looked up once.
                        used.insert(id, index);
                    }
                }
                // One entry per xf, appended only while inside cellXfs. An entry's position
                // therefore equals the style index that a cell's s attribute gives.
                xfFormats.append(index);
            }
        }
        break;
    }

    QStringList shared;
    for (const Relation &rel : std::as_const(rels)) {
        if (countOnly || !rel.type.endsWith(QLatin1String("/sharedStrings")))
            continue;
        const auto entry = zip.open(rel.target);
        // A missing or empty part leaves no shared strings; a cell that refers to one then fails
        // with "bad shared string".
        if (!entry)
            break; // no shared strings
        QXmlStreamReader xml(entry.get());
        xml.setNamespaceProcessing(false);
        while (!xml.atEnd())
            if (xml.readNext() == QXmlStreamReader::StartElement && localName(xml) == u"si")
                shared.append(readStringItem(xml));
        entry->close();
        // Checked after close(), because the entry's CRC is checked only on closing.
        if (xml.hasError() || entry->damaged()) {
            *error = QStringLiteral("damaged shared strings: %1").arg(xml.errorString());
            return false;
        }
    }

    qint64 cellsRead = 0;
    Progress progress;
    progress.fn = &progressFn;
    progress.total = 0;
    for (const SheetRef &ref : std::as_const(refs)) {
        const auto rel = rels.constFind(ref.relId);
        if (rel != rels.constEnd())
            progress.total += zip.size(rel->target);
    }
    // Kept at least 1 when no sheet part has a size.
    progress.total = std::max<qint64>(progress.total, 1);

    for (const SheetRef &ref : std::as_const(refs)) {
        const auto rel = rels.constFind(ref.relId);
        if (rel == rels.constEnd()) {
            *error = QStringLiteral("sheet %1 has no part").arg(ref.name);
            return false;
        }
        if (!rel->type.endsWith(QLatin1String("/worksheet"))) {
            // Chart and macro sheets cannot be carried over; refuse rather than lose them.
            *error = QStringLiteral("sheet %1 is not a worksheet").arg(ref.name);
            return false;
        }
        Sheet sheet;
        sheet.name = ref.name;
        sheet.hidden = ref.hidden;
        const auto entry = zip.open(rel->target);
        if (!entry) {
            *error = QStringLiteral("damaged sheet %1").arg(ref.name);
            return false;
        }
        const bool ok = countOnly ? scanSheet(entry.get(), &sheet, error)
                                  : readSheet(entry.get(), shared, xfFormats, &sheet, error, progress, &cellsRead);
        // Closed before damaged() is asked, because the CRC check happens on close.
        entry->close();
        if (!ok) {
            // *cancelled is set only when the progress callback stopped the read; other failures
            // leave it false.
            if (progress.cancelled && cancelled)
                *cancelled = true;
            return false;
        }
        if (entry->damaged()) {
            *error = QStringLiteral("damaged sheet %1").arg(ref.name);
            return false;
        }
        // The uncompressed size of this sheet is added, so the next sheet's progress starts where
        // this one ended.
        progress.before += entry->size();
        book->sheets.append(std::move(sheet));
    }
    if (book->sheets.isEmpty()) {
        *error = QStringLiteral("workbook without sheets");
        return false;
    }
    return true;
}

// Resets the book: no sheets, and formats holding only the default entry at index 0. When the byte
// limit was hit, the limit message replaces whatever error the read reported, since hitting the
// limit shows up as a failed read. Sheets are cleared on failure, but formats are not.
bool read(const QString &path, Book *book, QString *error, const ReadProgressFn &progressFn, bool *cancelled,
          bool countOnly)
{
    if (cancelled)
        *cancelled = false;
    book->sheets.clear();
    book->formats = {NumFormat{}};
    Archive zip(path);
    if (!zip.isOpen()) {
        *error = QStringLiteral("not a workbook (no zip archive)");
        return false;
    }
    if (readArchive(zip, book, error, progressFn, cancelled, countOnly))
        return true;
    if (zip.tooLarge())
        *error = tooLarge();
    book->sheets.clear();
    return false;
}

} // namespace

namespace {

bool isNameChar(QChar ch)
{
    // "$" is left out here; shiftFormula accepts it separately when it gathers a word.
    return ch.isLetterOrNumber() || ch == u'_' || ch == u'.' || ch == u'\\';
}

int letter(QChar ch)
{
    // A to Z in either case give 1 to 26; every other character gives 0.
    const char16_t u = ch.toUpper().unicode();
    return u >= 'A' && u <= 'Z' ? u - 'A' + 1 : 0;
}

// Example: 28 gives (27 % 26) = 1, which is "B", then 27 / 26 = 1, which is "A", so "AB". Zero or
// less gives an empty string.
QString columnName(int column) // 1-based
{
    QString name;
    for (; column > 0; column = (column - 1) / 26)
        name.prepend(QChar(u'A' + (column - 1) % 26));
    return name;
}

} // namespace

// Copies the formula and shifts each relative reference by rows and columns, leaving "$" parts as
// they are. Example: "SUM(A1:B$2)" shifted by 1 row and 1 column gives "SUM(B2:C$2)". "SUM" is
// followed by "(" and stays as it is. A1 becomes B2, and in B$2 only the column moves. A reference
// that leaves the sheet becomes #REF!.
QString shiftFormula(const QString &formula, int rows, int columns)
{
    QString out;
    out.reserve(formula.size() + 8);
    const qsizetype n = formula.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar ch = formula.at(i);
        // Texts, quoted sheet names and structured references are copied as they are.
        if (ch == u'"' || ch == u'\'' || ch == u'[') {
            // An unclosed quote or bracket copies the rest of the formula and ends the loop.
            const QChar close = ch == u'[' ? QChar(u']') : ch;
            qsizetype j = i + 1;
            while (j < n) {
                if (formula.at(j) == close) {
                    // A doubled quote inside a text or a quoted name is part of it. Brackets have
                    // no such escape.
                    if (close != u']' && j + 1 < n && formula.at(j + 1) == close) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            out += QStringView(formula).mid(i, j + 1 - i);
            i = j + 1;
            continue;
        }
        if (ch != u'$' && !ch.isLetterOrNumber()) {
            out += ch;
            ++i;
            continue;
        }
        // A word: a reference when it reads $?LETTERS$?DIGITS (a cell), $?LETTERS (a
        // column, beside a colon) or $?DIGITS (a row, beside a colon), and is not a
        // function name, a sheet name or part of a longer name or number.
        qsizetype j = i;
        // The word also takes "." and "\" so that a name such as "A1.x" stays one word, which is
        // not whole below and is copied unchanged.
        while (j < n && (isNameChar(formula.at(j)) || formula.at(j) == u'$'))
            ++j;
        const QStringView word = QStringView(formula).mid(i, j - i);
        const QChar after = j < n ? formula.at(j) : QChar();
        const QChar before = i > 0 ? formula.at(i - 1) : QChar();
        const bool nearColon = after == u':' || before == u':';
        qsizetype k = 0;
        const bool colAbs = k < word.size() && word.at(k) == u'$';
        if (colAbs)
            ++k;
        qsizetype letters = 0;
        while (k + letters < word.size() && letter(word.at(k + letters)))
            ++letters;
        qsizetype p = k + letters;
        const bool rowAbs = p < word.size() && word.at(p) == u'$';
        if (rowAbs)
            ++p;
        qsizetype digits = 0;
        while (p + digits < word.size() && word.at(p + digits).isDigit() && word.at(p + digits).unicode() < 128)
            ++digits;
        const bool whole = p + digits == word.size();
        // A word followed by "(" is a function, such as LOG10, and one followed by "!" is a sheet
        // name.
        const bool notName = after != u'(' && after != u'!';
        bool done = false;
        // One to three letters are needed. A column alone, as in "A:C", counts only beside a colon
        // and without a "$" after its letters.
        if (whole && notName && letters >= 1 && letters <= 3 && (digits >= 1 || (nearColon && !rowAbs))) {
            int col = 0;
            for (qsizetype q = 0; q < letters; ++q)
                col = col * 26 + letter(word.at(k + q));
            qint64 row = digits ? word.mid(p, digits).toLongLong() : 0;
            // Out-of-range originals are copied as words. For example, "XFE1" is column 16385,
            // which is past kMaxColumns.
            if (col <= kMaxColumns && row <= kMaxRows) {
                if (!colAbs)
                    col += columns;
                if (digits && !rowAbs)
                    row += rows;
                // Example: A1 shifted by -1 column gives column 0, so it is written as #REF!.
                if (col < 1 || col > kMaxColumns || (digits && (row < 1 || row > kMaxRows))) {
                    out += QStringLiteral("#REF!");
                } else {
                    out += colAbs ? QStringLiteral("$") : QString();
                    out += columnName(col);
                    if (digits) {
                        out += rowAbs ? QStringLiteral("$") : QString();
                        out += QString::number(row);
                    }
                }
                done = true;
            }
        } else if (whole && notName && letters == 0 && !(colAbs && rowAbs) && digits >= 1 && nearColon) {
            // A row range such as 2:5 or $2:$5 (the "$" in front was taken as the column's).
            const bool absolute = colAbs || rowAbs;
            qint64 row = word.mid(p, digits).toLongLong();
            if (!absolute)
                row += rows;
            if (row < 1 || row > kMaxRows)
                out += QStringLiteral("#REF!");
            else
                out += (absolute ? QStringLiteral("$") : QString()) + QString::number(row);
            done = true;
        }
        if (!done)
            out += word;
        i = j;
    }
    return out;
}

// A zero or negative limit restores the default. The value is read by every Archive afterwards and
// by tooLarge().
void setMaxUnpackedBytes(qint64 bytes)
{
    g_maxUnpacked = bytes > 0 ? bytes : kMaxUnpackedBytes;
}

bool readBook(const QString &path, Book *book, QString *error, const ReadProgressFn &progress, bool *cancelled)
{
    // Parses every cell, with progress and cancellation.
    return read(path, book, error, progress, cancelled, false);
}

bool countBook(const QString &path, Book *book, QString *error)
{
    // Only counts the rows and cells, with no progress or cancellation; it expects sheets written
    // by this program.
    return read(path, book, error, {}, nullptr, true);
}

} // namespace Xlsx
