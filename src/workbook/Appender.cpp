/*
 * Adds rows to the end of one worksheet of an .xlsx package, or to a new sheet when the named one
 * is absent, by writing a whole new package beside the old one. open() reads the zip and its index
 * parts, scans the target sheet for its layout and last row, reads its header row (resolving
 * shared strings) and finds other sheets whose formulas depend on it. write() builds byte-level
 * edit plans for the sheet, marks the workbook for a full recalculation, adds a backup sheet when
 * asked, and streams each source entry into the new package, the changed ones through EditStream
 * and the rest copied raw. It then reopens the result and compares it with the source entry by
 * entry.
 */
#include "workbook/Appender.h"

#include "workbook/BookReader.h"
#include "workbook/Cells.h"
#include "workbook/EditPlan.h"
#include "workbook/Numbers.h"
#include "workbook/Parts.h"
#include "workbook/SheetScan.h"
#include "workbook/Xml.h"
#include "workbook/Zip.h"

#include <QFile>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QXmlStreamReader>

#include <algorithm>

namespace Xlsx {

namespace {
using namespace SheetScanning;

// Writes rows as worksheet XML, a block at a time, and checks each block by parsing it.
class RowWriter {
public:
    // prefix is the namespace prefix of the sheet's elements with its colon (e.g. "x:"), empty for
    // the default namespace; figures tells per column whether a value may go out as a number; cut
    // counts shortened cells and is shared by all calls.
    RowWriter(const QByteArray &prefix, const QList<bool> &figures, int *cut)
        : m_p(prefix), m_figures(figures), m_cut(cut) {}

    // Columns count from 0 (column A) plus firstColumn. An empty value writes no cell at all, so a
    // blank field leaves a gap rather than an empty string cell.
    void cells(QByteArray &out, int row, int firstColumn, const QStringList &fields) {
        const QByteArray rowText = QByteArray::number(row);
        for (qsizetype i = 0; i < fields.size(); ++i) {
            const QString &value = fields.at(i);
            if (value.isEmpty())
                continue;
            const int column = firstColumn + int(i);
            out += '<' + m_p + "c r=\"" + columnName(column) + rowText + '"';
            double number = 0;
            // A value becomes a number only where its column is marked and Numbers::figureValue
            // accepts it; the text itself, not the parsed number, goes into the v element. A
            // column beyond figures counts as unmarked.
            if (m_figures.value(column) && Numbers::figureValue(value, &number)) {
                out += "><" + m_p + "v>" + value.toLatin1() + "</" + m_p + "v></" + m_p + "c>";
                continue;
            }
            // cellText may shorten the value; each shortened cell adds one to the caller's
            // counter.
            bool cut = false;
            const QString text = cellText(value, &cut);
            if (cut)
                ++*m_cut;
            out += " t=\"inlineStr\"><" + m_p + "is><" + m_p + "t xml:space=\"preserve\">";
            Xml::appendText(out, text);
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
            // Rows gather into a block until it holds at least 1 MiB (1 << 20 bytes) or the last
            // row is added; each block is checked, written, and then progress gets the number of
            // rows done, which may stop the write. An empty list writes nothing and returns true.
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

    bool check(const QByteArray &fragment, QString *why) const {
        // The fragment is wrapped in a root that declares the main namespace under the sheet's
        // prefix: "x:" gives <w xmlns:x="…"> so that x:row parses, and an empty prefix declares it
        // as the default.
        const QByteArray p = m_p.isEmpty() ? QByteArray() : ":" + m_p.chopped(1);
        return Xml::wellFormed("<w xmlns" + p + "=\"" + kMainNs + "\">" + fragment + "</w>", why);
    }

private:
    QByteArray m_p;
    QList<bool> m_figures;
    int *m_cut;
};

// The workbook part marked for a full recalculation when it is opened: totals elsewhere
// that use the sheet then count the new rows. False when the part is already so marked.
bool markFullCalc(QByteArray *workbook) {
    // calcPr has its place in the sequence of the workbook's children: before these.
    static const QSet<QByteArrayView> after = {
        "oleSize",       "customWorkbookViews", "pivotCaches",       "smartTagPr", "smartTagTypes",
        "webPublishing", "fileRecoveryPr",      "webPublishObjects", "extLst"};
    // insertAt ends at the first root child that must follow calcPr, or else at the root's end
    // tag; attrAt and attrLen mark an existing fullCalcOnLoad attribute; calcEnd is just before
    // the ">" or "/>" closing an existing calcPr tag.
    qint64 insertAt = -1, attrAt = -1, attrLen = 0, calcEnd = -1;
    QByteArray prefix;
    bool marked = false;
    int depth = 0;
    Xml::Scanner scanner;
    scanner.onTag = [&](const Tag &t) {
        if (t.kind == Tag::End) {
            // Depth returns to 0 only at the root's end tag; a sequence child found earlier keeps
            // its place.
            if (--depth == 0 && insertAt < 0)
                insertAt = t.offset;
            return true;
        }
        // The root's prefix, with its colon, is reused for a calcPr that has to be inserted.
        if (depth == 0)
            prefix = t.prefix().isEmpty() ? QByteArray() : t.prefix().toByteArray() + ':';
        const QByteArrayView local = t.localName();
        if (depth == 1 && local == "calcPr") {
            calcEnd = t.offset + t.bytes.size() - (t.kind == Tag::Empty ? 2 : 1);
            Xml::forEachAttr(t, [&](const Attr &a) {
                if (a.name == "fullCalcOnLoad") {
                    attrAt = t.offset + a.spanStart;
                    attrLen = a.spanEnd - a.spanStart;
                    // Only "1" and "true" count as marked; "0" or "false" gets overwritten below.
                    marked = a.value == "1" || a.value == "true";
                }
                return true;
            });
        } else if (depth == 1 && insertAt < 0 && after.contains(local)) {
            insertAt = t.offset;
        }
        if (t.kind == Tag::Start)
            ++depth;
        return true;
    };
    // On a part that does not scan, or one already marked, the bytes stay as they were.
    if (!scanner.feed(workbook->constData(), workbook->size()) || marked)
        return false;
    // In order of preference: overwrite the existing attribute over its span, add the attribute to
    // an existing calcPr, or insert a new empty calcPr element.
    if (attrAt >= 0) {
        workbook->replace(attrAt, attrLen, " fullCalcOnLoad=\"1\"");
    } else if (calcEnd >= 0) {
        workbook->insert(calcEnd, " fullCalcOnLoad=\"1\"");
    } else if (insertAt >= 0) {
        workbook->insert(insertAt, '<' + prefix + "calcPr fullCalcOnLoad=\"1\"/>");
    } else {
        // No end tag closed the root (e.g. an empty root element), so there is no place for
        // calcPr.
        return false;
    }
    return true;
}

// Finds, in another worksheet, the formulas that use the appended sheet (by its name or
// through a defined name that does) and plans to drop their stored results: a
// spreadsheet program then computes them when it opens the workbook, as it does not for
// a result it has stored (LibreOffice trusts stored results even where the workbook asks
// for a full recalculation). A formula that only seems to use the sheet loses nothing
// but its stored result.
class StaleResults {
public:
    // Text is collected only inside an f element: after each tag wantText follows m_inFormula, so
    // the text of values and strings is not delivered.
    explicit StaleResults(const QStringList &tokens) : m_tokens(tokens) {
        m_scanner.onText = [this](QByteArrayView text) { m_formula += Xml::decodeEntities(text); };
        m_scanner.onTag = [this](const Tag &t) {
            tag(t);
            m_scanner.wantText = m_inFormula;
            return true;
        };
    }
    bool feed(const char *data, qint64 n) { return m_scanner.feed(data, n); }
    EditPlan &edits() { return m_edits; }

private:
    // Within a c element, the f tag decides whether the cell is stale and the v tag records the
    // span of the stored result; at the c end tag a stale cell with a value gets an edit replacing
    // that span with nothing. Every c tag resets the state, so nothing carries over to the next
    // cell.
    void tag(const Tag &t) {
        const QByteArrayView local = t.localName();
        if (local == "c") {
            if (t.kind == Tag::End && m_stale && m_valueAt >= 0)
                m_edits.add({m_valueAt, m_valueEnd - m_valueAt, {}});
            m_stale = false;
            m_valueAt = -1;
        } else if (local == "f") {
            if (t.kind != Tag::End) {
                // Shared formulas: the master carries the text, the other cells an empty f with
                // the same si. A master that uses the sheet records its si, so e.g. each later <f
                // t="shared" si="3"/> is stale once the si="3" master refers to Data!A1.
                m_shared = Xml::attrValue(t, "t") == "shared";
                m_si = Xml::attrValue(t, "si").toByteArray();
                m_formula.clear();
                m_inFormula = t.kind == Tag::Start;
            }
            if (t.kind != Tag::Start) {
                m_inFormula = false;
                m_stale = usesSheet(m_formula) || (m_shared && m_staleShared.contains(m_si));
                if (m_stale && m_shared && !m_formula.isEmpty())
                    m_staleShared.insert(m_si);
            }
        } else if (local == "v") {
            // The span runs from the start of <v> to the end of </v> (or over <v/>), so the whole
            // element is removed, not only its text.
            if (t.kind != Tag::End)
                m_valueAt = t.offset;
            if (t.kind != Tag::Start)
                m_valueEnd = t.offset + t.bytes.size();
        }
    }
    // A case-insensitive substring search: for a sheet "Data", "MyData!A1" matches as well.
    bool usesSheet(const QString &formula) const {
        for (const QString &token : m_tokens)
            if (formula.contains(token, Qt::CaseInsensitive))
                return true;
        return false;
    }

    QStringList m_tokens;
    Xml::Scanner m_scanner;
    EditPlan m_edits;
    QString m_formula;
    QSet<QByteArray> m_staleShared;
    QByteArray m_si;
    bool m_inFormula = false, m_shared = false, m_stale = false;
    qint64 m_valueAt = -1, m_valueEnd = -1;
};

// Whether bytes hold the start of a formula element (<f>, <x:f ...>).
bool holdsFormulaTag(QByteArrayView bytes) {
    // An 'f' counts when it follows '<' or ':' and precedes '>', '/' or a blank. One at either end
    // of the bytes is skipped, as a neighbour is missing. Such bytes inside text also match, which
    // only leads to the full scan.
    for (qsizetype at = bytes.indexOf('f'); at >= 0; at = bytes.indexOf('f', at + 1)) {
        if (at == 0 || at + 1 >= bytes.size())
            continue;
        const char before = bytes.at(at - 1), after = bytes.at(at + 1);
        if ((before == '<' || before == ':') &&
            (after == '>' || after == '/' || Xml::isBlank(after)))
            return true;
    }
    return false;
}

// The texts by which formulas refer to a sheet: Sheet!, 'Sheet'!, and the defined names
// of the workbook that refer to it.
QStringList sheetTokens(const QString &sheet, const QByteArray &workbook) {
    // Quotes in the name are doubled in the quoted form: a sheet It's gives "It's!" and
    // "'It''s'!".
    QString quoted = sheet;
    quoted.replace(u'\'', QLatin1String("''"));
    QStringList tokens{sheet + u'!', u'\'' + quoted + QLatin1String("'!")};
    QXmlStreamReader xml(workbook);
    while (!xml.atEnd()) {
        // Each definedName whose formula mentions the sheet in either form adds its name as a
        // token. Only the two sheet forms are searched, so a name referring only to another such
        // name is not added.
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != u"definedName")
            continue;
        const QString name = xml.attributes().value(QLatin1String("name")).toString();
        const QString refers = xml.readElementText();
        if (!name.isEmpty() && (refers.contains(tokens.at(0), Qt::CaseInsensitive) ||
                                refers.contains(tokens.at(1), Qt::CaseInsensitive)))
            tokens << name;
    }
    return tokens;
}
} // namespace

// State that open() fills and write() uses: the opened package with its index, the target sheet
// found and the layout its scan produced, and the bookkeeping of the last write.
struct Appender::Data {
    QString path;
    Zip::Reader zip;
    BookIndex book;
    // The [Content_Types].xml entry and its bytes, read in open(); write() edits a copy.
    int typesIndex = -1;
    QByteArray typesBytes;

    int sheet = -1;      // index in book.sheets
    int sheetEntry = -1; // its entry
    bool backupThere = false;
    QString backupName;
    SheetLayout layout;
    QStringList header;
    QStringList changed;
    // Stored lower-cased, as newPartName compares them so.
    QSet<QString> taken; // part names given out by this write
    // Other worksheets whose formulas use the sheet: their entry and the edits that drop
    // those formulas' stored results.
    struct Stale {
        int entry;
        EditPlan edits;
    };
    QList<Stale> stale;

    // Numbering starts one past the sheet count and skips names the zip holds or this write gave
    // out: with the workbook at xl/workbook.xml and 3 sheets the first try is
    // xl/worksheets/sheet4.xml.
    QString newPartName(const QString &base) const {
        const qsizetype slash = book.workbookPart.lastIndexOf(u'/');
        const QString dir = slash < 0 ? QString() : book.workbookPart.left(slash + 1);
        for (int n = int(book.sheets.size()) + 1;; ++n) {
            const QString name = dir + QStringLiteral("worksheets/%1%2.xml").arg(base).arg(n);
            if (zip.find(name) < 0 && !taken.contains(name.toLower()))
                return name;
        }
    }

    bool scanSheet(QString *error, const ProgressFn &progress, bool *cancelled);
    bool readHeader(QString *error);
    bool findStaleResults(QString *error);
};

Appender::Appender() : d(std::make_unique<Data>()) {}
Appender::~Appender() = default;

bool Appender::hasSheet() const {
    return d->sheet >= 0;
}
QString Appender::sheetName() const {
    return d->sheet >= 0 ? d->book.sheets.at(d->sheet).name : QString();
}
bool Appender::hasBackupSheet() const {
    return d->backupThere;
}
int Appender::lastRow() const {
    return d->layout.lastRow;
}
QStringList Appender::header() const {
    return d->header;
}
QList<QString> Appender::sheetNames() const {
    QList<QString> names;
    for (const auto &s : d->book.sheets)
        names << s.name;
    return names;
}
QStringList Appender::changedParts() const {
    return d->changed;
}

// When no sheet has that name this returns true with hasSheet() false, and write() then adds a
// sheet. Names of the sheet and the backup match regardless of case.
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
        // A zip file starts with "PK"; any other file is reported by notAZipReason alone, without
        // the reader's detail.
        if (f.read(2) != "PK") {
            *error = Zip::notAZipReason(path);
            return false;
        }
    }
    QString why;
    if (!d->zip.open(path, &why)) {
        *error = Zip::notAZipReason(path) + u'\n' + why;
        return false;
    }
    if (!d->book.read(d->zip, error))
        return false;
    bool tooLarge = false;
    d->typesIndex = d->zip.find(QStringLiteral("[Content_Types].xml"));
    if (d->typesIndex < 0 || !d->zip.read(d->typesIndex, &d->typesBytes, &tooLarge)) {
        *error = tooLarge ? Zip::tooLargeMessage()
                          : QStringLiteral("该工作簿已损坏或不是Excel工作簿 (no content types)");
        return false;
    }
    // The loop does not stop at a match: of two names differing only in case, the later sheet is
    // taken.
    for (int i = 0; i < d->book.sheets.size(); ++i) {
        if (d->book.sheets.at(i).name.compare(sheetName, Qt::CaseInsensitive) == 0)
            d->sheet = i;
        if (d->book.sheets.at(i).name.compare(backupName, Qt::CaseInsensitive) == 0)
            d->backupThere = true;
    }
    if (d->sheet < 0)
        return true;

    const BookIndex::SheetRef &ref = d->book.sheets.at(d->sheet);
    if (!ref.isWorksheet()) {
        *error = QStringLiteral(
                     "工作簿中的“%"
                     "1”不是普通工作表（例如是图表工作表），无法向其中添加行。请另选一个文件。")
                     .arg(ref.name);
        return false;
    }
    d->sheetEntry = d->zip.find(ref.part);
    if (d->sheetEntry < 0) {
        *error =
            QStringLiteral("该工作簿已损坏或不是Excel工作簿 (no part for sheet %1)").arg(ref.name);
        return false;
    }
    // The steps run in order and stop at the first failure; the header depends on the layout from
    // the scan.
    return d->scanSheet(error, progress, cancelled) && d->readHeader(error) &&
           d->findStaleResults(error);
}

// Every worksheet other than the target and the backup gets a quick pass for any formula tag and,
// only where one is found, a full scan for the sheet's tokens; sheets with edits are kept in stale
// with their sealed plans.
bool Appender::Data::findStaleResults(QString *error) {
    auto unreadable = [&](int i, bool tooLarge) {
        *error = tooLarge ? Zip::tooLargeMessage()
                          : QStringLiteral("工作表“%1”已损坏，无法写入 (damaged sheet part)")
                                .arg(book.sheets.at(i).name);
        return false;
    };
    const QStringList tokens = sheetTokens(book.sheets.at(sheet).name, book.workbookBytes);
    for (int i = 0; i < book.sheets.size(); ++i) {
        const int entry =
            i == sheet || !book.sheets.at(i).isWorksheet() ? -1 : zip.find(book.sheets.at(i).part);
        // The copy of the old content is a record of how the sheet was.
        if (entry < 0 || entry == sheetEntry ||
            book.sheets.at(i).name.compare(backupName, Qt::CaseInsensitive) == 0)
            continue;
        // Most sheets hold no formula: a look through the bytes is enough for them.
        bool formulas = false, tooLarge = false;
        // tail keeps the last 8 bytes of the piece before and receives the first 8 of this one, so
        // a tag split as "…<x:" | "f>…" is still found.
        QByteArray tail;
        const bool read = zip.stream(
            entry,
            [&](const char *data, qint64 n) {
                // The last bytes of the piece before, with the first of this one: a tag
                // may be cut between them.
                tail.append(data, std::min<qint64>(n, 8));
                formulas = holdsFormulaTag(tail) || holdsFormulaTag(QByteArrayView(data, n));
                tail = QByteArray(data + std::max<qint64>(0, n - 8), std::min<qint64>(n, 8));
                // Returning false stops the read once a formula is seen, so a stopped read with
                // formulas true is no error.
                return !formulas;
            },
            &tooLarge);
        if (!formulas && !read) {
            return unreadable(i, tooLarge);
        }
        if (!formulas)
            continue;
        StaleResults scan(tokens);
        if (!zip.stream(
                entry, [&](const char *data, qint64 n) { return scan.feed(data, n); }, &tooLarge)) {
            return unreadable(i, tooLarge);
        }
        // A sheet whose formulas do not use the target needs no change and is copied raw by
        // write().
        if (scan.edits().edits().isEmpty())
            continue;
        if (!scan.edits().seal()) {
            *error = QStringLiteral("工作表“%1”的结构无法识别，无法写入 (overlapping edits)")
                         .arg(book.sheets.at(i).name);
            return false;
        }
        stale.append({entry, std::move(scan.edits())});
    }
    return true;
}

bool Appender::Data::scanSheet(QString *error, const ProgressFn &progress, bool *cancelled) {
    const QString name = book.sheets.at(sheet).name;
    SheetScan scan(layout, progress, cancelled);
    bool tooLarge = false;
    // Progress is in uncompressed bytes: done is capped at total and total is at least 1, so a
    // wrong or zero size in the zip header never reports more than the whole or a total of 0.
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
            return scan.feed(data, n);
        },
        &tooLarge);
    // The checks go from specific to general: a full sheet, a cancel, an oversized entry, then any
    // other failure of the stream or the scan.
    if (scan.full()) {
        *error = QStringLiteral("工作表“%1”已满（最多 %2 行），无法再添加行。请另选一个文件。")
                     .arg(name)
                     .arg(kMaxRows);
        return false;
    }
    if (cancelled && *cancelled) {
        *error = QStringLiteral("cancelled");
        return false;
    }
    if (tooLarge) {
        *error = Zip::tooLargeMessage();
        return false;
    }
    if (!ok || !scan.why().isEmpty() || !scan.complete()) {
        *error = QStringLiteral("工作表“%1”已损坏，无法写入 (%2)")
                     .arg(name,
                          scan.why().isEmpty() ? QStringLiteral("damaged sheet part") : scan.why());
        return false;
    }
    return true;
}

// Header cells with their own text come from the layout; those indexing the shared-string table
// are resolved here, reading the table only up to the highest index wanted. The header has one
// field per column from A to maxColumn: cells "a" in A and "c" in C give {"a", "", "c"}.
bool Appender::Data::readHeader(QString *error) {
    QMap<int, QString> cells = layout.headerCells;
    if (!layout.sharedWanted.isEmpty()) {
        const QString part = book.partOfType(QLatin1String("/sharedStrings"));
        int last = 0;
        for (int i : std::as_const(layout.sharedWanted))
            last = std::max(last, i);
        QStringList strings;
        if (part.isEmpty() || zip.find(part) < 0) {
            *error = QStringLiteral("该工作簿已损坏，无法写入 (no shared strings)");
            return false;
        }
        if (!readSharedStrings(zip, part, last, &strings, error))
            return false;
        // Fewer strings than the highest index needs means the table lacks that index.
        if (strings.size() <= last) {
            *error = QStringLiteral("该工作簿已损坏，无法写入 (bad shared string)");
            return false;
        }
        for (auto it = layout.sharedWanted.constBegin(); it != layout.sharedWanted.constEnd(); ++it)
            cells.insert(it.key(), strings.at(it.value()));
    }
    header.clear();
    for (int c = 0; c <= layout.maxColumn; ++c)
        header << cells.value(c);
    return true;
}

// Everything that can be checked beforehand is: the row limit, the header fragment, the changed
// index parts and the sealed edit plans; only then is the output file opened.
bool Appender::write(const QString &outPath, const Plan &plan, int *cutCells, QString *error,
                     const ProgressFn &progress, bool *cancelled) {
    *cutCells = 0;
    if (cancelled)
        *cancelled = false;
    d->changed.clear();
    d->taken.clear();
    const SheetLayout &m = d->layout;
    const bool addSheet = d->sheet < 0;
    // A backup copy is made only when asked, when appending to an existing sheet, when no sheet
    // has the backup's name yet and when the sheet has rows.
    const bool backup = plan.makeBackup && !addSheet && !d->backupThere && m.lastRow > 0;
    const QString sheetName =
        addSheet ? QStringLiteral("工作表") : d->book.sheets.at(d->sheet).name;
    // New rows follow the last row with a value but never go into row 1, which holds the header: a
    // sheet whose last row is 0 gets them from row 2, one ending at row 10 from row 11; 5 new rows
    // then give lastNew 15.
    const int firstRow = std::max(m.lastRow, 1) + 1;
    const qint64 lastNew = firstRow + plan.rows.size() - 1;
    if (lastNew > kMaxRows) {
        *error =
            QStringLiteral(
                "工作表“%1”容纳不下这些行（最多 %2 行，已有 %3 行），无法添加。请另选一个文件。")
                .arg(sheetName)
                .arg(kMaxRows)
                .arg(m.lastRow);
        return false;
    }
    RowWriter rows(addSheet ? QByteArray() : m.prefix, plan.figureColumns, cutCells);
    const QByteArray &p = addSheet ? QByteArray() : m.prefix;
    // widest is the column count for the dimension: the existing header plus added titles, or the
    // longest data row when that is wider.
    int widest = int(d->header.size() + plan.addedTitles.size());
    for (const QStringList &r : plan.rows)
        widest = std::max(widest, int(r.size()));

    // Row 1: the header fields the sheet lacks, or the whole header of a sheet without one.
    QByteArray headerCells;
    // Added titles follow the existing header: with a header of 3 columns the first added title
    // lands in column D.
    rows.cells(headerCells, 1, int(d->header.size()), plan.addedTitles);
    QString why;
    if (!rows.check(headerCells, &why)) {
        *error = QStringLiteral("导出的内容无法写成工作簿 (%1)").arg(why);
        return false;
    }
    const QByteArray newRow1 = headerCells.isEmpty()
                                   ? QByteArray()
                                   : '<' + p + "row r=\"1\">" + headerCells + "</" + p + "row>";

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

    // The workbook part: marked for recalculation, and where a sheet is added its part,
    // relationship and place in the workbook.
    const BookIndex &book = d->book;
    QByteArray workbookBytes = book.workbookBytes, relsBytes = book.relsBytes,
               typesBytes = d->typesBytes;
    // markFullCalc is the left operand, so it runs even when a sheet is added.
    const bool workbookChanged = markFullCalc(&workbookBytes) || addSheet || backup;
    QString newPart, newRelId;
    // Both an added sheet and a backup need a new part; they never come together, since a backup
    // requires an existing sheet.
    if (addSheet || backup) {
        newPart = d->newPartName(QStringLiteral("sheet"));
        d->taken.insert(newPart.toLower());
        QSet<QString> ids;
        for (const Relation &r : book.rels)
            ids.insert(r.id);
        // The first free rIdN counting from one past the number of relationships: with rId1 to
        // rId3 taken, rId4.
        for (int n = int(book.rels.size()) + 1; newRelId.isEmpty(); ++n)
            if (!ids.contains(QStringLiteral("rId%1").arg(n)))
                newRelId = QStringLiteral("rId%1").arg(n);
        // One above the highest sheetId, so gaps among the ids cannot cause a clash.
        int sheetId = 0;
        for (const auto &s : book.sheets)
            sheetId = std::max(sheetId, s.sheetId);
        const QString name = addSheet ? sheetName : d->backupName;
        const QByteArray rp = book.relPrefix.toUtf8();
        // The new sheet element declares the relationship namespace itself under relPrefix, so it
        // does not depend on a declaration higher in the part.
        bool ok = Xml::insertBeforeEnd(&workbookBytes, "sheets",
                                       "<%psheet name=\"" + Xml::escaped(name) + "\" sheetId=\"" +
                                           QByteArray::number(sheetId + 1) + "\" xmlns:" + rp +
                                           "=\"" + Xml::escaped(book.relUri) + "\" " + rp +
                                           ":id=\"" + newRelId.toUtf8() + "\"/>");
        ok = ok && Xml::insertBeforeEnd(
                       &relsBytes, "Relationships",
                       "<%pRelationship Id=\"" + newRelId.toUtf8() + "\" Type=\"" +
                           Xml::escaped(book.worksheetType) + "\" Target=\"" +
                           Xml::escaped(relativeTarget(book.workbookPart, newPart)) + "\"/>");
        ok = ok && Xml::insertBeforeEnd(&typesBytes, "Types",
                                        "<%pOverride PartName=\"/" + Xml::escaped(newPart) +
                                            "\" ContentType=\"" + kWorksheetContentType + "\"/>");
        // The workbook part is checked below, together with the recalculation mark.
        for (const QByteArray *b : {&relsBytes, &typesBytes})
            ok = ok && Xml::wellFormed(*b, &why);
        if (!ok) {
            *error = QStringLiteral("该工作簿的结构无法识别，无法添加工作表 (%1)")
                         .arg(why.isEmpty() ? QStringLiteral("index parts") : why);
            return false;
        }
    }
    if (workbookChanged && !Xml::wellFormed(workbookBytes, &why)) {
        *error = QStringLiteral("该工作簿的结构无法识别，无法写入 (%1)").arg(why);
        return false;
    }

    // The edits of the worksheet itself.
    EditPlan edits;
    if (!addSheet) {
        // The sheet's last row once written: lastNew when rows are added, at least 1 when a header
        // row is added, otherwise the old last row.
        const int lastRowAfter =
            int(std::max<qint64>(plan.rows.isEmpty() ? m.lastRow : lastNew,
                                 newRow1.isEmpty() ? m.lastRow : std::max(m.lastRow, 1)));
        // The ref keeps its first cell and is widened to cover the old end, the new columns and
        // the last row: A1:C10 with 5 rows of 5 fields added becomes A1:E15.
        if (m.dimValueAt >= 0 && lastRowAfter > 0) {
            int r = 0, c = 0;
            const qsizetype colon = m.dimValue.indexOf(':');
            QByteArray first = colon < 0 ? m.dimValue : m.dimValue.left(colon);
            int lastColumn = std::max(widest - 1, m.maxColumn);
            int lastDimRow = lastRowAfter;
            if (colon >= 0 && parseCellRef(QByteArrayView(m.dimValue).sliced(colon + 1), &r, &c)) {
                lastColumn = std::max(lastColumn, c);
                lastDimRow = std::max(lastDimRow, r);
            }
            // A sheet with no rows and no trailing rows starts its ref at A1, whatever the old ref
            // said.
            if (m.lastRow == 0 && m.trailing.isEmpty())
                first = "A1";
            edits.add({m.dimValueAt, m.dimValueLen,
                       first + ':' + columnName(std::max(lastColumn, 0)) +
                           QByteArray::number(lastDimRow)});
        }
        // An empty sheetData element is replaced whole by an open tag, the header row, the
        // generated rows and the end tag; otherwise the edits go inside the existing sheetData.
        if (m.dataEmptyAt >= 0) {
            Edit dataEdit{m.dataEmptyAt, m.dataEmptyLen, '<' + p + "sheetData>" + newRow1};
            // The generator runs later, while the package is streamed; p is copied, while
            // writeRows and what it uses are captured by reference and live in this function until
            // then.
            dataEdit.generate = [&, p](const Sink &out) {
                const QByteArray end = "</" + p + "sheetData>";
                return writeRows(out) && out(end.constData(), end.size());
            };
            edits.add(std::move(dataEdit));
        } else {
            if (!headerCells.isEmpty()) {
                // Header cells join row 1: a new row inserted at headEnd where row 1 is missing,
                // an empty <row/> opened up to hold them, or cells added before its end tag. The
                // spans attribute of row 1 is dropped, as it would not cover the new columns.
                if (!m.hasRow1) {
                    edits.add({m.headEnd, 0, newRow1});
                } else {
                    if (m.row1SpansAt >= 0)
                        edits.add({m.row1SpansAt, m.row1SpansLen, {}});
                    if (m.row1Empty)
                        edits.add({m.row1TagAt + m.row1TagLen - 2, 2,
                                   '>' + headerCells + "</" + p + "row>"});
                    else
                        edits.add({m.row1EndAt, 0, headerCells});
                }
            }
            // The new rows follow the last row with a value: rows after it that only
            // carry formatting (or cells cleared of their values) make room where the new
            // rows go; those beyond them stay.
            qint64 at = m.dataEnd, removeTo = m.dataEnd;
            // Example: last value in row 10, new rows 11 to 15, formatting-only rows 12 and 20
            // after it. Row 12 is within the new rows, so writing starts at its start and it is
            // removed; row 20 stops the loop and stays after the new rows. Without trailing rows
            // the rows go at dataEnd.
            bool replacing = false;
            for (const SheetLayout::Span &s : m.trailing) {
                if (s.row == 1)
                    continue; // row 1 gets the header
                if (s.row > lastNew) {
                    if (!replacing)
                        at = removeTo = s.start;
                    break;
                }
                if (!replacing)
                    at = s.start;
                replacing = true;
                removeTo = s.end;
            }
            Edit dataEdit{at, removeTo - at, {}};
            dataEdit.generate = writeRows;
            edits.add(std::move(dataEdit));
        }
        // Sealing fails when two edits overlap; then nothing has been written yet.
        if (!edits.seal()) {
            *error = QStringLiteral("工作表“%1”的结构无法识别，无法写入 (overlapping edits)")
                         .arg(sheetName);
            return false;
        }
    }

    // The new package.
    Zip::Writer out;
    if (!out.open(outPath)) {
        *error = QStringLiteral("无法写入新的工作簿文件");
        return false;
    }
    bool tooLarge = false;
    // out.end() runs even when streaming failed, so the entry is closed before the result is
    // judged.
    auto streamPart = [&](int entry, const QByteArray &name, const unz_file_info64 *info,
                          const EditPlan &e) {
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
    const QList<Zip::Entry> &entries = d->zip.entries();
    // Entries keep the source order, which lets the check below compare them by index; each takes
    // the first branch that fits: the target sheet, a sheet with stale results, the workbook, the
    // changed rels or content types, otherwise a raw copy of the packed data.
    for (int i = 0; ok && i < entries.size(); ++i) {
        const Zip::Entry &e = entries.at(i);
        if (i == d->sheetEntry && !addSheet) {
            ok = streamPart(i, e.name, &e.info, edits);
            d->changed << QString::fromUtf8(e.name);
        } else if (const auto it =
                       std::find_if(d->stale.cbegin(), d->stale.cend(),
                                    [i](const Data::Stale &st) { return st.entry == i; });
                   it != d->stale.cend()) {
            ok = streamPart(i, e.name, &e.info, it->edits);
            d->changed << QString::fromUtf8(e.name);
        } else if (i == book.workbookEntry && workbookChanged) {
            ok = out.put(e.name, &e.info, workbookBytes);
            d->changed << QString::fromUtf8(e.name);
        } else if ((addSheet || backup) && (i == book.relsEntry || i == d->typesIndex)) {
            ok = out.put(e.name, &e.info, i == book.relsEntry ? relsBytes : typesBytes);
            d->changed << QString::fromUtf8(e.name);
        } else {
            ok = out.copyRaw(d->zip.handle(), e);
        }
    }
    // The new part goes after all source entries, where the check expects the one extra entry.
    if (ok && backup) {
        // The old content as it was, under the backup's name.
        EditPlan copyEdits;
        // The backup streams the old sheet through backupEdits instead of the append edits, so it
        // holds the rows as they were.
        for (const Edit &e : m.backupEdits)
            copyEdits.add(e);
        ok = copyEdits.seal() && streamPart(d->sheetEntry, newPart.toUtf8(), nullptr, copyEdits);
        d->changed << newPart;
    } else if (ok && addSheet) {
        // The ref covers A1 to the widest column and the last new row, at least row 1 so that a
        // write without rows still gives a valid ref.
        const QByteArray head =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" +
            Xml::escaped(book.mainNs.isEmpty() ? QLatin1String(kMainNs) : book.mainNs) +
            "\"><dimension ref=\"A1:" + columnName(std::max(widest - 1, 0)) +
            QByteArray::number(std::max<qint64>(lastNew, 1)) + "\"/><sheetData>" + newRow1;
        const QByteArray tail = "</sheetData></worksheet>";
        const Sink sink = [&out](const char *data, qint64 n) { return out.write(data, n); };
        ok = out.begin(newPart.toUtf8(), nullptr) && out.write(head.constData(), head.size()) &&
             writeRows(sink) && out.write(tail.constData(), tail.size());
        ok = out.end() && ok;
        d->changed << newPart;
    }
    // close() runs whatever went before. The error reported is a cancel first, then an oversized
    // entry, then the first reason at hand.
    ok = out.close() && ok;
    if (!ok) {
        if (cancelled && *cancelled)
            *error = QStringLiteral("cancelled");
        else if (tooLarge)
            *error = Zip::tooLargeMessage();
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
    Zip::Reader check;
    QString reason;
    if (!check.open(outPath, &reason)) {
        *error = QStringLiteral("新的工作簿无法读回 (%1)").arg(reason);
        return false;
    }
    const QList<Zip::Entry> &written = check.entries();
    // One entry more than the source when a sheet part was added, otherwise the same count.
    ok = written.size() == entries.size() + ((addSheet || backup) ? 1 : 0);
    for (int i = 0; ok && i < written.size(); ++i) {
        const Zip::Entry &w = written.at(i);
        const QString name = QString::fromUtf8(w.name);
        // Changed parts are read back in full, the data discarded; the three index parts are also
        // parsed. Copied parts must have the source's name, CRC and both sizes at the same index.
        if (d->changed.contains(name)) {
            QByteArray small;
            const bool isIndex = name == book.workbookPart || name == book.relsPart ||
                                 name == QLatin1String("[Content_Types].xml");
            ok = isIndex ? check.read(i, &small) && Xml::wellFormed(small, &reason)
                         : check.stream(i, [](const char *, qint64) { return true; });
        } else {
            const Zip::Entry &e = entries.at(i);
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
