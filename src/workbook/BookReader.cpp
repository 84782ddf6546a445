/*
 * Reads every sheet of a workbook into Workbook::Sheet values. readBook opens the archive, reads
 * the index, and loads the shared strings, the workbook flags and the number styles. It then hands
 * each worksheet part to one SheetReader, which streams its rows and cells. Cells hold text as a
 * reader would see it: phonetic runs dropped, booleans as TRUE/FALSE, errors empty, and numbers
 * shown by style. Faults deep in the parse are thrown as Failure or Stopped and caught in
 * readBook. That function clears the output and turns a Failure into a message, or a Stopped into
 * a cancel. One cell counter spans all sheets.
 */
#include "workbook/BookReader.h"

#include "workbook/Cells.h"
#include "workbook/Numbers.h"
#include "workbook/Parts.h"
#include "workbook/Zip.h"

#include <QHash>
#include <QSet>
#include <QXmlStreamReader>

namespace Xlsx {

namespace {

// Carries a message for the user; readBook and readSharedStrings catch it and copy its text into
// *error.
struct Failure {
    QString text;
};
// Thrown when the progress callback returns false; only readBook catches it.
struct Stopped {};

// A part read as a stream of XML from the archive, within the archive's budget.
class PartReader {
public:
    // The XML reader reads from m_device, so m_device must stay declared before m_xml, because
    // members initialise in declaration order.
    PartReader(Zip::Reader &zip, int entry) : m_device(zip, entry), m_xml(&m_device) {}
    QXmlStreamReader &xml() { return m_xml; }
    const Zip::EntryDevice &device() const { return m_device; }
    // Throws where the part was damaged, too large or no sound XML.
    void check(const QString &part) {
        // The tests run in this order, so a part that is both too large and malformed gets the
        // size message.
        m_device.close();
        if (m_device.tooLarge())
            throw Failure{Zip::tooLargeMessage()};
        if (m_device.damaged())
            throw Failure{QStringLiteral("文件已损坏 (%1)").arg(part)};
        if (m_xml.hasError())
            throw Failure{QStringLiteral("%1 不是有效的XML: %2").arg(part, m_xml.errorString())};
    }

private:
    Zip::EntryDevice m_device;
    QXmlStreamReader m_xml;
};

// The text of an element (<t>, or every <t> of the runs of an <si> or <is>), without
// the phonetic hints (<rPh>); the reader stands on its start and ends on its end.
QString richText(QXmlStreamReader &xml) {
    QString text;
    int phonetic = 0;
    // depth counts open elements from the start element on, so the loop ends on its matching end
    // tag. phonetic counts open rPh, so that a t inside one is walked over, not read. Example:
    // <si><r><t>A</t></r><rPh><t>x</t></rPh></si> gives "A".
    int depth = 1;
    while (depth > 0 && !xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (xml.name() == u"t" && !phonetic) {
                // The depth is not raised here, because readElementText consumes the end tag
                // itself.
                text += xml.readElementText(); // ends on </t>
                continue;
            }
            ++depth;
            if (xml.name() == u"rPh")
                ++phonetic;
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
            if (xml.name() == u"rPh")
                --phonetic;
        }
    }
    return decodeEscapes(text);
}

} // namespace

// A missing part (an empty name, or not in the archive) is no error and leaves the list empty.
bool readSharedStrings(Zip::Reader &zip, const QString &part, int upTo, QStringList *strings,
                       QString *error) {
    strings->clear();
    const int entry = part.isEmpty() ? -1 : zip.find(part);
    if (entry < 0)
        return true;
    try {
        PartReader reader(zip, entry);
        QXmlStreamReader &xml = reader.xml();
        // With upTo >= 0, reading stops once upTo+1 strings are held; for example, upTo 2 stops
        // after three <si>. An unread tail cannot be judged, so the part is then checked only when
        // a fault has already shown.
        while (!xml.atEnd() && (upTo < 0 || strings->size() <= upTo))
            if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"si")
                *strings << richText(xml);
        if (upTo < 0)
            reader.check(part);
        else if (reader.device().tooLarge() || reader.device().damaged() || xml.hasError())
            reader.check(part);
    } catch (const Failure &f) {
        *error = f.text;
        return false;
    }
    return true;
}

namespace {

// Turns a failed read into a Failure, so that readBook's one catch handles it.
QStringList sharedStrings(Zip::Reader &zip, const QString &part) {
    QStringList strings;
    QString error;
    if (!readSharedStrings(zip, part, -1, &strings, &error))
        throw Failure{error};
    return strings;
}

// Whether a number format's code shows a date: it has day, month or year letters
// outside quoted texts, escapes and [colour] or [$-locale] brackets.
bool isDateCode(QStringView code) {
    bool quoted = false;
    // Only the first section decides. "[Red]0.00" skips the bracket and is no date, "\"Day\" 0"
    // skips the quote, and "yyyy-mm-dd" is a date. "h:mm" also counts, because m is not told apart
    // as month or minute. An unclosed bracket gives false.
    for (qsizetype i = 0; i < code.size(); ++i) {
        const QChar c = code.at(i);
        if (quoted) {
            quoted = c != u'"';
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u'\\' || c == u'_' || c == u'*') {
            // The character after \, _ or * is skipped, so it is not taken for a date letter.
            ++i;
        } else if (c == u'[') {
            const qsizetype close = code.indexOf(u']', i);
            if (close < 0)
                return false;
            i = close;
        } else if (c == u';') {
            return false; // the first section decides
        } else {
            const QChar l = c.toLower();
            if (l == u'y' || l == u'd' || l == u'm')
                return true;
        }
    }
    return false;
}

// The digits a code of only zeros asks for ("00000000000": 11), else 0.
int zeroPadOf(QStringView code) {
    if (code.isEmpty())
        return 0;
    for (QChar c : code)
        if (c != u'0')
            return 0;
    return int(code.size());
}

// How each cell style (the s of a cell) shows numbers.
QList<Numbers::Shown> cellStyles(Zip::Reader &zip, const QString &part, bool date1904) {
    // Styles are listed in cellXfs order, the order a cell's s indexes. numFmt codes are gathered
    // as they come, so only codes that appear before an xf can apply to it. A missing part gives
    // an empty list, and every cell then gets a default Shown.
    QList<Numbers::Shown> styles;
    const int entry = part.isEmpty() ? -1 : zip.find(part);
    if (entry < 0)
        return styles;
    QHash<int, QString> codes;
    PartReader reader(zip, entry);
    QXmlStreamReader &xml = reader.xml();
    bool inCellXfs = false;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        // Only xf inside cellXfs count; those of cellStyleXfs share the name but are not what s
        // indexes.
        if (token == QXmlStreamReader::EndElement && xml.name() == u"cellXfs")
            inCellXfs = false;
        if (token != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"numFmt") {
            codes.insert(xml.attributes().value(QLatin1String("numFmtId")).toInt(),
                         xml.attributes().value(QLatin1String("formatCode")).toString());
        } else if (xml.name() == u"cellXfs") {
            inCellXfs = true;
        } else if (inCellXfs && xml.name() == u"xf") {
            const int id = xml.attributes().value(QLatin1String("numFmtId")).toInt();
            Numbers::Shown how;
            how.date1904 = date1904;
            // The built-in date and time formats.
            how.date = (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
                       (id >= 50 && id <= 58);
            // A custom code with the same id replaces the built-in guess for both date and
            // padding; for example, id 14 redefined as "0" is no date.
            if (const auto code = codes.constFind(id); code != codes.constEnd()) {
                how.date = isDateCode(*code);
                how.zeroPad = zeroPadOf(*code);
            }
            styles.append(how);
            // More than 65,536 cell styles abort the whole read.
            if (styles.size() > 65'536)
                throw Failure{QStringLiteral("工作簿的单元格样式太多，无法处理")};
        }
    }
    reader.check(part);
    return styles;
}

struct Merge {
    int top, left, bottom, right; // 1-based rows, 0-based columns
};

// Holds references to the strings, styles and cell counter owned by readBook, so it must not
// outlive them. One instance reads every sheet in turn, and m_cells keeps growing across them.
class SheetReader {
public:
    SheetReader(Zip::Reader &zip, const QStringList &strings, const QList<Numbers::Shown> &styles,
                bool resultsStale, qint64 *cells)
        : m_zip(zip), m_strings(strings), m_styles(styles), m_resultsStale(resultsStale),
          m_cells(cells) {}

    void read(int entry, const QString &part, Workbook::Sheet *sheet,
              const ReadProgressFn &progress) {
        PartReader reader(m_zip, entry);
        QXmlStreamReader &xml = reader.xml();
        // nextRow and nextColumn give the place of a row or cell without r and force rows to rise
        // strictly. row 0 means no row has begun yet, so a c before any row is ignored.
        int nextRow = 1, row = 0, nextColumn = 0;
        qint64 rowsRead = 0;
        QList<Merge> merges;
        auto beyond = [&] {
            return Failure{
                QStringLiteral("工作表“%1”的行号或列号不对，或超出EXCEL的范围").arg(sheet->name)};
        };
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            const QStringView local = xml.name();
            if (local == u"row") {
                const QStringView r = xml.attributes().value(QLatin1String("r"));
                bool ok = true;
                // Example: after r=3 a row without r becomes 4, and a second r=3 fails because
                // nextRow is 4.
                row = r.isEmpty() ? nextRow : r.toInt(&ok);
                if (!ok || row < nextRow || row > kMaxRows)
                    throw beyond();
                nextRow = row + 1;
                nextColumn = 0;
                // Progress is reported every 4096 rows with the device's done and total figures; a
                // false answer stops the read.
                if (progress && ++rowsRead % 4096 == 0 &&
                    !progress(reader.device().done(), reader.device().total()))
                    throw Stopped{};
            } else if (local == u"c" && row > 0) {
                const QXmlStreamAttributes a = xml.attributes();
                int column = nextColumn;
                if (const QStringView ref = a.value(QLatin1String("r")); !ref.isEmpty()) {
                    int r = 0;
                    // Only the column is taken from the cell's r; the row stays that of the
                    // enclosing <row>.
                    if (!parseCellRef(ref.toLatin1(), &r, &column) || column < 0)
                        throw beyond();
                }
                nextColumn = column + 1;
                readCell(xml, a, row, column, sheet);
            } else if (local == u"mergeCell") {
                const QString ref = xml.attributes().value(QLatin1String("ref")).toString();
                const qsizetype colon = ref.indexOf(u':');
                Merge m{};
                // A range is kept only when both corners parse and it is well ordered; any other
                // range is dropped without error.
                if (colon > 0 && parseCellRef(ref.left(colon).toLatin1(), &m.top, &m.left) &&
                    parseCellRef(ref.mid(colon + 1).toLatin1(), &m.bottom, &m.right) && m.top > 0 &&
                    m.left >= 0 && m.bottom >= m.top && m.right >= m.left)
                    merges.append(m);
            }
        }
        reader.check(part);
        // Merges are applied after the part is fully read and checked, once every cell they cover
        // is known.
        if (!merges.isEmpty())
            spread(merges, sheet);
    }

private:
    // The limit kMaxReadCells applies to the whole workbook, because m_cells is shared by every
    // sheet.
    void count(qint64 n) {
        *m_cells += n;
        if (*m_cells > kMaxReadCells)
            throw Failure{
                QStringLiteral("工作簿的单元格太多（最多 %1 个），无法导入").arg(kMaxReadCells)};
    }

    // The cell's value: <v>, or <is> for an inline string; of a formula (<f>) its stored
    // result.
    void readCell(QXmlStreamReader &xml, const QXmlStreamAttributes &a, int row, int column,
                  Workbook::Sheet *sheet) {
        const QStringView type = a.value(QLatin1String("t"));
        // A missing s gives style 0, and an s past the list gets a default Shown through value().
        const int style = a.value(QLatin1String("s")).toInt();
        QString value;
        bool formula = false, hasValue = false;
        while (!(xml.isEndElement() && xml.name() == u"c") && !xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (xml.name() == u"v") {
                const QString v = xml.readElementText();
                // An empty <v> counts as no stored result.
                hasValue = !v.isEmpty();
                if (type == u"s") {
                    const int i = v.toInt();
                    // A shared-string index out of range gives empty text, so the cell is then
                    // skipped.
                    value = i >= 0 && i < m_strings.size() ? m_strings.at(i) : QString();
                } else if (type == u"b") {
                    value = v == u"1" ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
                } else if (type == u"e") {
                    value.clear(); // #N/A and the like are no customer data
                } else if (type == u"str" || type == u"inlineStr") {
                    value = decodeEscapes(v);
                } else {
                    // Any other type, including n or no t at all, is a number shown by its style.
                    value = Numbers::shownText(v, m_styles.value(style));
                }
            } else if (xml.name() == u"is") {
                value = richText(xml);
                hasValue = true;
            } else if (xml.name() == u"f") {
                formula = true;
                xml.skipCurrentElement();
            }
        }
        // A formula with no stored result, or in a book marked for recalculation on open, is
        // recorded as having no result, not given its stored value. It still counts toward the
        // limit.
        if (formula && (!hasValue || m_resultsStale)) {
            sheet->markNoResult(row, column);
            count(1);
            return;
        }
        // Errors, bad string indexes and empty values add nothing to the sheet.
        if (value.isEmpty())
            return;
        count(1);
        sheet->add(row, column, value);
    }

    // Gives each merged range's value (that of its first cell) to the rows below it that
    // the range covers and that hold anything, in the range's first column: the column
    // an import maps.
    void spread(const QList<Merge> &merges, Workbook::Sheet *sheet) {
        // Builds a new sheet row by row, because filled rows replace their cell lists. The top row
        // of a range (line <= m.top) and covered cells that already hold text are left alone.
        // Example: for A2:A4 with A2 "x" and rows 3 and 4 present, both get "x" in column 0. A
        // covered row the sheet lacks gets nothing.
        Workbook::Sheet out;
        out.name = sheet->name;
        out.hidden = sheet->hidden;
        for (qsizetype i = 0; i < sheet->rowCount(); ++i) {
            const int line = sheet->line(i);
            QStringList cells = sheet->cells(i);
            for (const Merge &m : merges) {
                if (line <= m.top || line > m.bottom || cells.value(m.left).size())
                    continue;
                // The value comes from the original sheet, so one filled cell never feeds another
                // range.
                const QString value = sheet->lineCells(m.top).value(m.left);
                if (value.isEmpty())
                    continue;
                while (cells.size() <= m.left)
                    cells.append(QString());
                cells[m.left] = value;
                count(1);
            }
            out.addRow(line, cells);
        }
        // Cells without results are carried over before the swap, because out was built from rows
        // only.
        out.takeNoResults(*sheet);
        *sheet = std::move(out);
    }

    Zip::Reader &m_zip;
    const QStringList &m_strings;
    const QList<Numbers::Shown> &m_styles;
    bool m_resultsStale;
    qint64 *m_cells;
};

// What the workbook part says of all its cells: whether its dates count from 1904, and
// whether the stored results of its formulas are to be recalculated when it is opened
// (as writers that store no results mark their workbooks).
struct BookFlags {
    bool date1904 = false;
    bool resultsStale = false;
};

// Parses the workbook bytes the index already holds. An attribute counts as true only when it is
// "1" or "true", and a later element of the same name overwrites the flag.
BookFlags flagsOf(const QByteArray &workbook) {
    BookFlags flags;
    QXmlStreamReader xml(workbook);
    auto isTrue = [&](const char *name) {
        const QStringView v = xml.attributes().value(QLatin1String(name));
        return v == u"1" || v == u"true";
    };
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"workbookPr")
            flags.date1904 = isTrue("date1904");
        else if (xml.name() == u"calcPr")
            flags.resultsStale = isTrue("fullCalcOnLoad");
    }
    return flags;
}

} // namespace

bool readBook(const QString &path, QList<Workbook::Sheet> *sheets, QString *error,
              const ReadProgressFn &progress, bool *cancelled) {
    if (cancelled)
        *cancelled = false;
    sheets->clear();
    Zip::Reader zip;
    QString why;
    if (!zip.open(path, &why)) {
        *error = Zip::notAZipReason(path);
        return false;
    }
    try {
        BookIndex book;
        if (!book.read(zip, error))
            return false;
        const QStringList strings =
            sharedStrings(zip, book.partOfType(QLatin1String("/sharedStrings")));
        const BookFlags flags = flagsOf(book.workbookBytes);
        const QList<Numbers::Shown> styles =
            cellStyles(zip, book.partOfType(QLatin1String("/styles")), flags.date1904);
        qint64 cells = 0;
        SheetReader reader(zip, strings, styles, flags.resultsStale, &cells);
        const qint64 count = book.sheets.size();
        for (qsizetype i = 0; i < book.sheets.size(); ++i) {
            const BookIndex::SheetRef &ref = book.sheets.at(i);
            Workbook::Sheet sheet;
            sheet.name = ref.name;
            sheet.hidden = ref.hidden;
            const int entry = ref.part.isEmpty() ? -1 : zip.find(ref.part);
            // A sheet whose part is absent fails the whole read.
            if (entry < 0)
                throw Failure{QStringLiteral("缺少工作表 %1").arg(ref.name)};
            // A chart sheet or a dialog sheet holds no cells to read.
            if (ref.isWorksheet()) {
                reader.read(entry, ref.part, &sheet, [&](qint64 done, qint64 total) {
                    // With no callback this returns true, so reading goes on. Each sheet spans
                    // 1000 steps: of 3 sheets, the second half done reports 1500 of 3000.
                    // max(total, 1) keeps a zero total from dividing by zero.
                    return !progress ||
                           progress(i * 1000 + 1000 * done / std::max<qint64>(total, 1),
                                    count * 1000);
                });
            }
            sheets->append(std::move(sheet));
        }
    } catch (const Failure &f) {
        // On a failure or a cancel, the partly filled list is cleared, so no partial book is
        // returned.
        sheets->clear();
        *error = f.text;
        return false;
    } catch (const Stopped &) {
        sheets->clear();
        if (cancelled)
            *cancelled = true;
        *error = QStringLiteral("已取消");
        return false;
    }
    return true;
}

} // namespace Xlsx
