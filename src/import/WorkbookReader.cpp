/*
 * Turns an .xlsx package into ImportFile sheets. read() opens the zip through Package, takes the
 * sheet list from xl/workbook.xml, finds each sheet's part through xl/_rels/workbook.xml.rels,
 * loads the shared strings once and then lets readSheet fill each sheet's rows. Every part is
 * unpacked whole into memory under one byte budget shared by all the parts of the package.
 * Problems deep inside are thrown as Failure, and a progress callback that asks to stop makes
 * readSheet throw Stopped. read() catches both, clears the sheets so no partial result is
 * returned, and turns them into its error text and cancel flag.
 */
#include "import/WorkbookReader.h"

#include "export/XlsxPackage.h"

#include <QFile>
#include <QHash>
#include <QXmlStreamReader>

#include <unzip.h>

#include <cmath>
#include <memory>

namespace WorkbookReader {

namespace {

// Carries the user's message for a broken or oversized part; caught only in read().
struct Failure {
    QString text;
};
// Thrown when the progress callback returns false.
struct Stopped {};

// The parts of the package, read whole, with a budget for all the bytes they unpack to:
// a small file that unpacks to more (a "zip bomb") is refused instead of filling memory.
class Package {
public:
    // unzOpen64 gives null when the path cannot be opened as a zip package; part() uses m_zip
    // without a check, so isOpen() must be tested first.
    explicit Package(const QString &path) : m_zip(unzOpen64(QFile::encodeName(path).constData())) {}
    ~Package() {
        if (m_zip)
            unzClose(m_zip);
    }
    bool isOpen() const { return m_zip != nullptr; }

    // The part's bytes; false when the package has no such part.
    bool part(const QString &name, QByteArray *out) {
        const QByteArray n = name.toUtf8();
        // Part names compare without regard to letter case.
        if (unzLocateFile(m_zip, n.constData(), 2) != UNZ_OK)
            return false;
        // A part that is listed but cannot be opened counts as damage, not absence, so it throws
        // instead of returning false.
        if (unzOpenCurrentFile(m_zip) != UNZ_OK)
            throw Failure{QStringLiteral("文件已损坏 (%1)").arg(name)};
        out->clear();
        // Reading in 64 KiB chunks lets the budget be checked before each chunk is kept, not after
        // a whole part is in memory.
        constexpr int kChunk = 1 << 16;
        std::unique_ptr<char[]> buffer(new char[kChunk]);
        for (;;) {
            const int got = unzReadCurrentFile(m_zip, buffer.get(), kChunk);
            if (got < 0) {
                unzCloseCurrentFile(m_zip);
                throw Failure{QStringLiteral("文件已损坏 (%1)").arg(name)};
            }
            if (got == 0)
                break;
            // m_unpacked sums every part read through this Package, so two parts each under the
            // limit can still fail together.
            m_unpacked += got;
            if (m_unpacked > Xlsx::kMaxUnpackedBytes) {
                unzCloseCurrentFile(m_zip);
                throw Failure{QStringLiteral("文件解压后太大")};
            }
            out->append(buffer.get(), got);
        }
        // A close that fails after all bytes were read also counts as damage.
        if (unzCloseCurrentFile(m_zip) != UNZ_OK)
            throw Failure{QStringLiteral("文件已损坏 (%1)").arg(name)};
        return true;
    }

private:
    unzFile m_zip;
    qint64 m_unpacked = 0;
};

// Called after a reader has run to its end, so a malformed part fails the whole read instead of
// giving truncated rows.
void checkXml(const QXmlStreamReader &xml, const QString &part) {
    if (xml.hasError())
        throw Failure{QStringLiteral("%1 不是有效的XML: %2").arg(part, xml.errorString())};
}

// A target of the workbook's relationships as a part name ("worksheets/a.xml" lies in xl/).
QString partName(const QString &target) {
    // A leading slash names a part from the package root; anything else is taken as relative to
    // xl/, so "./worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml".
    if (target.startsWith(u'/'))
        return target.mid(1);
    QString t = target;
    while (t.startsWith(QLatin1String("./")))
        t.remove(0, 2);
    return QStringLiteral("xl/") + t;
}

// The text of an element (<t>, or every <t> of the runs of an <si> or <is>), without
// the phonetic hints (<rPh>); the reader stands on its start and ends on its end.
QString richText(QXmlStreamReader &xml) {
    QString text;
    int phonetic = 0;
    // depth counts elements opened below the starting one. A <t> is not counted because
    // readElementText consumes it up to its end tag. While phonetic is above 0 (inside <rPh>), a
    // <t> is counted and stepped over like any other element, so it adds no text.
    int depth = 1;
    while (depth > 0 && !xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (xml.name() == u"t" && !phonetic) {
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
    // Xlsx::decodeEscapes is applied once, to the joined text of all runs.
    return Xlsx::decodeEscapes(text);
}

// "B12" → column 1; -1 for no reference. Rows are taken from the row element.
int columnOf(QStringView ref) {
    // Letters are read in base 26 with A as 1: "AB" gives 1×26+2 = 28, returned as 27. The check
    // inside the loop stops a long run of letters before the int can overflow. A letter outside A
    // to Z, or no letter at all, gives -1; the row digits after the letters are not read.
    int column = 0;
    qsizetype i = 0;
    while (i < ref.size() && ref[i].isLetter()) {
        const char16_t c = ref[i].toUpper().unicode();
        if (c < u'A' || c > u'Z')
            return -1;
        column = column * 26 + (c - u'A' + 1);
        if (column > Xlsx::kMaxColumns)
            throw Failure{QStringLiteral("列数超出EXCEL的范围")};
        ++i;
    }
    return i == 0 ? -1 : column - 1;
}

// A number as the user sees it in a General cell: whole numbers in full (a phone number
// of 11 digits, not 1.38E+10), others in their shortest form.
QString numberText(const QString &v) {
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok)
        return v;
    // Text that is no number is returned unchanged above. "13800138000" passes all three tests and
    // prints as 13800138000. "0.5" fails the whole-number test and prints with 'g' and 15
    // significant digits as 0.5. A whole number at or above 1e15 also takes the 'g' form.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
        return QString::number(qint64(d));
    return QString::number(d, 'g', 15);
}

QStringList sharedStrings(Package &pkg, const QString &name) {
    QStringList strings;
    QByteArray bytes;
    // With no shared-strings relationship, or no such part, the list is empty and every cell of
    // type s reads as empty.
    if (name.isEmpty() || !pkg.part(name, &bytes))
        return strings;
    QXmlStreamReader xml(bytes);
    while (!xml.atEnd()) {
        // A cell of type s refers to a string by its position in this list, so each <si> adds
        // exactly one entry, even an empty one.
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"si")
            strings << richText(xml);
    }
    checkXml(xml, name);
    return strings;
}

void readSheet(Package &pkg, const QString &name, const QStringList &strings,
               ImportFile::Sheet *sheet, const std::function<bool(qint64, qint64)> &progress) {
    QByteArray bytes;
    if (!pkg.part(name, &bytes))
        throw Failure{QStringLiteral("缺少工作表 %1").arg(name)};
    QXmlStreamReader xml(bytes);
    // nextRow and nextColumn place a row or cell that has no r attribute: one after the previous.
    int nextRow = 0;
    QStringList *row = nullptr;
    int nextColumn = 0;
    qint64 rowsRead = 0;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringView local = xml.name();
        if (local == u"row") {
            const QStringView r = xml.attributes().value(QLatin1String("r"));
            // r counts from 1. A row r="5" after row 2 gives index 4 and appends empty rows 2 and
            // 3, so that rows keep their line in the sheet. A number not above the previous row's,
            // or one beyond kMaxRows, is refused, so a row is never filled twice. An r that does
            // not parse gives toInt 0 and index -1, which is refused too.
            const int index = r.isEmpty() ? nextRow : r.toInt() - 1;
            if (index < nextRow || index >= Xlsx::kMaxRows)
                throw Failure{
                    QStringLiteral("工作表 %1 的行号不对或超出EXCEL的范围").arg(sheet->name)};
            while (sheet->rows.size() <= index)
                sheet->rows.append(QStringList());
            // row points into sheet->rows and is replaced at the next <row>, before anything else
            // is appended.
            row = &sheet->rows[index];
            nextRow = index + 1;
            nextColumn = 0;
            // Progress is asked every 4096 rows, as the position in the part's text against the
            // part's size in bytes.
            if (progress && ++rowsRead % 4096 == 0 &&
                !progress(xml.characterOffset(), bytes.size()))
                throw Stopped{};
        } else if (local == u"c" && row) {
            const QXmlStreamAttributes a = xml.attributes();
            int column = columnOf(a.value(QLatin1String("r")));
            if (column < 0)
                column = nextColumn;
            // A cell without a usable reference takes the column after the previous cell; that
            // count is not bounded by columnOf, so the limit is checked again here.
            if (column >= Xlsx::kMaxColumns)
                throw Failure{QStringLiteral("列数超出EXCEL的范围")};
            nextColumn = column + 1;
            const QString type = a.value(QLatin1String("t")).toString();
            QString value;
            // The cell's value: <v>, or <is> for an inline string; a formula (<f>) is
            // skipped, its cached value read.
            while (!(xml.isEndElement() && xml.name() == u"c") && !xml.atEnd()) {
                if (xml.readNext() != QXmlStreamReader::StartElement)
                    continue;
                if (xml.name() == u"v") {
                    const QString v = xml.readElementText();
                    if (type == u"s") {
                        const int i = v.toInt();
                        // A shared-string index outside the list reads as empty.
                        value = i >= 0 && i < strings.size() ? strings.at(i) : QString();
                    } else if (type == u"b") {
                        value = v == u"1" ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
                    } else if (type == u"e") {
                        value.clear(); // #N/A and the like are no customer data
                    } else if (type == u"str" || type == u"inlineStr") {
                        value = Xlsx::decodeEscapes(v);
                    } else {
                        // A cell with no type, or type n, is read as a number.
                        value = numberText(v);
                    }
                } else if (xml.name() == u"is") {
                    value = richText(xml);
                } else if (xml.name() == u"f") {
                    xml.skipCurrentElement();
                }
            }
            // An empty value stores nothing and does not pad the row, so empty cells at the end of
            // a row take no memory.
            if (value.isEmpty())
                continue;
            // The cells between the last stored one and this column are filled with empty strings.
            // A column already in the row, from a repeated or backward reference, is overwritten.
            while (row->size() < column)
                row->append(QString());
            if (row->size() == column)
                row->append(value);
            else
                (*row)[column] = value;
        }
    }
    checkXml(xml, name);
}

} // namespace

bool read(const QString &path, QList<ImportFile::Sheet> *sheets, QString *error,
          const ImportFile::ProgressFn &progress, bool *cancelled) {
    // The flag and the sheets are reset first, so a caller sees nothing left over from an earlier
    // call.
    if (cancelled)
        *cancelled = false;
    sheets->clear();
    Package pkg(path);
    if (!pkg.isOpen()) {
        *error = QStringLiteral("不是EXCEL工作簿(.xlsx)文件");
        return false;
    }
    try {
        // The workbook: its sheets in order, and where each one's part is.
        QByteArray bytes;
        // A zip without this part is no workbook.
        if (!pkg.part(QStringLiteral("xl/workbook.xml"), &bytes))
            throw Failure{QStringLiteral("不是EXCEL工作簿(.xlsx)文件")};
        struct Entry {
            QString name, rid;
            bool hidden;
        };
        QList<Entry> entries;
        {
            QXmlStreamReader xml(bytes);
            while (!xml.atEnd())
                if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"sheet") {
                    const QXmlStreamAttributes a = xml.attributes();
                    QString rid;
                    // The relationship id is taken from any attribute whose local name is id,
                    // whatever its namespace prefix.
                    for (const QXmlStreamAttribute &attr : a)
                        if (attr.name() == u"id")
                            rid = attr.value().toString();
                    // A sheet counts as hidden when state is given and is not "visible", so both
                    // hidden and veryHidden count; a sheet with no state is shown.
                    entries.append({a.value(QLatin1String("name")).toString(), rid,
                                    a.value(QLatin1String("state")) != u"visible" &&
                                        !a.value(QLatin1String("state")).isEmpty()});
                }
            checkXml(xml, QStringLiteral("xl/workbook.xml"));
        }
        QHash<QString, QString> targets;
        QString sharedName;
        // Without this part no sheet has a target, so the first sheet, if there is one, fails as
        // missing.
        if (pkg.part(QStringLiteral("xl/_rels/workbook.xml.rels"), &bytes)) {
            QXmlStreamReader xml(bytes);
            while (!xml.atEnd())
                if (xml.readNext() == QXmlStreamReader::StartElement &&
                    xml.name() == u"Relationship") {
                    const QXmlStreamAttributes a = xml.attributes();
                    const QString target = partName(a.value(QLatin1String("Target")).toString());
                    targets.insert(a.value(QLatin1String("Id")).toString(), target);
                    // The shared-strings part is found by the end of its relationship type, not by
                    // a fixed name.
                    if (a.value(QLatin1String("Type")).endsWith(u"/sharedStrings"))
                        sharedName = target;
                }
            checkXml(xml, QStringLiteral("xl/_rels/workbook.xml.rels"));
        }
        // Read once and used for every sheet.
        const QStringList strings = sharedStrings(pkg, sharedName);
        for (int i = 0; i < entries.size(); ++i) {
            ImportFile::Sheet sheet;
            sheet.name = entries.at(i).name;
            sheet.hidden = entries.at(i).hidden;
            const QString part = targets.value(entries.at(i).rid);
            if (part.isEmpty())
                throw Failure{QStringLiteral("缺少工作表 %1").arg(sheet.name)};
            // Each sheet's progress is scaled to 1000 units and offset by its index. With 3
            // sheets, halfway through the second (i = 1) reports 1500 of 3000. The max with 1
            // keeps an empty part from dividing by zero.
            const int count = int(entries.size());
            readSheet(pkg, part, strings, &sheet, [&](qint64 done, qint64 total) {
                return !progress ||
                       progress(i * 1000 + 1000 * done / std::max<qint64>(total, 1), count * 1000);
            });
            sheets->append(std::move(sheet));
        }
    } catch (const Failure &f) {
        // Sheets already read are dropped, so a caller never gets part of a workbook.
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

} // namespace WorkbookReader
