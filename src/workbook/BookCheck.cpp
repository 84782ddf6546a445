/*
 * Checks that a workbook can be read by opening its archive, reading its index to learn which part
 * holds each sheet, and then streaming every .xml and .rels entry through an XML reader. The first
 * part that fails to parse, is damaged or is too large ends the check with a message naming that
 * part. While a worksheet part streams, its rows and cells are counted into that sheet's entry.
 * Sheets are listed in index order, and a sheet with no part keeps zero counts.
 */
#include "workbook/BookCheck.h"

#include "workbook/Parts.h"
#include "workbook/Zip.h"

#include <QHash>
#include <QXmlStreamReader>

namespace Xlsx {

bool checkBook(const QString &path, QList<SheetCount> *sheets, QString *error) {
    sheets->clear();
    Zip::Reader zip;
    if (!zip.open(path, error))
        return false;
    BookIndex book;
    if (!book.read(zip, error))
        return false;
    QHash<QString, int> sheetParts; // part name (lower case) -> index in sheets
    for (const BookIndex::SheetRef &ref : std::as_const(book.sheets)) {
        if (!ref.part.isEmpty())
            sheetParts.insert(ref.part.toLower(), int(sheets->size()));
        sheets->append({ref.name, 0, 0});
    }
    // Every XML part is parsed; the rows and cells of worksheets are counted on the way.
    for (int i = 0; i < zip.entries().size(); ++i) {
        const QString name = QString::fromUtf8(zip.entries().at(i).name);
        if (!name.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive) &&
            !name.endsWith(QLatin1String(".rels"), Qt::CaseInsensitive))
            continue;
        // Every entry is parsed even when it is no sheet, so a bad character anywhere in the book
        // is found; only sheet parts get a counter.
        Zip::EntryDevice device(zip, i);
        QXmlStreamReader xml(&device);
        xml.setNamespaceProcessing(false);
        // Both sides are lower-cased, so a letter-case difference between the index and the
        // archive still matches.
        const int sheet = sheetParts.value(name.toLower(), -1);
        SheetCount *count = sheet >= 0 ? &(*sheets)[sheet] : nullptr;
        int depth = 0;
        while (!xml.atEnd()) {
            const auto token = xml.readNext();
            if (token == QXmlStreamReader::StartElement) {
                ++depth;
                // Depth 1 is the root, 2 sheetData, 3 row and 4 its c, so elements with the same
                // names at other depths are not counted.
                if (count && depth == 3 && xml.name() == u"row")
                    ++count->rows;
                else if (count && depth == 4 && xml.name() == u"c")
                    ++count->cells;
            } else if (token == QXmlStreamReader::EndElement) {
                --depth;
            }
        }
        device.close();
        // The device is closed before its damaged and tooLarge flags are read, as
        // PartReader::check also does.
        if (xml.hasError() || device.damaged() || device.tooLarge()) {
            *error = QStringLiteral("part %1: %2")
                         .arg(name, xml.hasError() ? xml.errorString() : QStringLiteral("damaged"));
            return false;
        }
    }
    return true;
}

} // namespace Xlsx
