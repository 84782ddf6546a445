#pragma once

#include "workbook/Zip.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The parts of a workbook's package and how they are related: the workbook part found
// through the package's own relationships (_rels/.rels), its sheets in order with their
// parts, and the parts the workbook's relationships name.
namespace Xlsx {

struct Relation {
    QString id, type, target; // target as a part name
    bool external = false;
};

QList<Relation> readRelations(const QByteArray &data, const QString &sourcePart);
// The part a relationship's target names, seen from sourcePart.
QString resolvePart(const QString &sourcePart, const QString &target);
// The target that names toPart from fromPart.
QString relativeTarget(const QString &fromPart, const QString &toPart);
// The relationships part of a part ("xl/workbook.xml" -> "xl/_rels/workbook.xml.rels").
QString relsPartOf(const QString &part);

// The index of a workbook: read once, used by the reader, the appender and the check.
struct BookIndex {
    struct SheetRef {
        QString name, relId, part, type;
        int sheetId = 0;
        bool hidden = false;
        bool isWorksheet() const { return type.endsWith(QLatin1String("/worksheet")); }
    };
    QString workbookPart, relsPart;
    int workbookEntry = -1, relsEntry = -1;
    QByteArray workbookBytes, relsBytes;
    QList<Relation> rels;
    QList<SheetRef> sheets;
    QString mainNs;            // the namespace of the workbook's elements
    QString relPrefix, relUri; // of the sheets' id attribute
    QString worksheetType = QStringLiteral(
        "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet");

    // Reads the index parts; false with a Chinese message (and the detail) on failure.
    bool read(Zip::Reader &zip, QString *error);
    // The part of the first relationship whose type ends in typeSuffix ("/sharedStrings").
    QString partOfType(QLatin1String typeSuffix) const;
    // The most sheets a workbook may have: more are refused before any is read.
    static constexpr int kMaxSheets = 4096;
};

} // namespace Xlsx
