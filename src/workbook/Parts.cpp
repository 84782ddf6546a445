/*
 * Maps part names of a workbook package to and from relationship targets, and reads the index of a
 * workbook. readRelations turns a .rels part into Relation records, resolving internal targets to
 * part names through resolvePart. BookIndex::read first finds the workbook part through the
 * package's _rels/.rels, then loads the workbook part and its relationships, and finally walks the
 * workbook's sheet elements. Each sheet is joined to its relationship by id, so rels must be read
 * before the sheets are.
 */
#include "workbook/Parts.h"

#include <QDir>
#include <QXmlStreamReader>

namespace Xlsx {

// Both paths are rooted at "/" so that QDir can relate them, e.g. from "xl/workbook.xml" to
// "xl/worksheets/sheet2.xml" gives "worksheets/sheet2.xml"; a fromPart without a slash is seen
// from the root.
QString relativeTarget(const QString &fromPart, const QString &toPart) {
    const qsizetype slash = fromPart.lastIndexOf(u'/');
    const QString dir = slash < 0 ? QString() : fromPart.left(slash);
    return QDir(QStringLiteral("/") + dir).relativeFilePath(QStringLiteral("/") + toPart);
}

QString resolvePart(const QString &sourcePart, const QString &target) {
    // A target starting with "/" names a part from the package root; the slash is dropped because
    // part names here carry none.
    if (target.startsWith(u'/'))
        return QDir::cleanPath(target.mid(1));
    const qsizetype slash = sourcePart.lastIndexOf(u'/');
    // Otherwise the target is relative to the source's folder, and cleanPath folds "..":
    // "xl/workbook.xml" with "../docProps/app.xml" gives "docProps/app.xml".
    return QDir::cleanPath((slash < 0 ? QString() : sourcePart.left(slash + 1)) + target);
}

QString relsPartOf(const QString &part) {
    // Without a slash, lastIndexOf gives -1, so left(0) is empty and mid(0) is the whole name:
    // "workbook.xml" gives "_rels/workbook.xml.rels".
    const qsizetype slash = part.lastIndexOf(u'/');
    return part.left(slash + 1) + QStringLiteral("_rels/") + part.mid(slash + 1) +
           QStringLiteral(".rels");
}

// Every Relationship element is taken in document order, whatever its namespace; a parse error
// ends the loop, and the relations read so far are returned.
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
            // External targets such as URLs are kept as given; only internal ones become part
            // names.
            r.target = r.external
                           ? a.value(QLatin1String("Target")).toString()
                           : resolvePart(sourcePart, a.value(QLatin1String("Target")).toString());
            out.append(r);
        }
    }
    return out;
}

QString BookIndex::partOfType(QLatin1String typeSuffix) const {
    // The first match in the order of rels wins; the result is an empty string when none matches.
    for (const Relation &r : rels)
        if (r.type.endsWith(typeSuffix))
            return r.target;
    return {};
}

bool BookIndex::read(Zip::Reader &zip, QString *error) {
    auto damaged = [&](const QString &detail) {
        *error = QStringLiteral("该工作簿已损坏或不是Excel工作簿 (%1)").arg(detail);
        return false;
    };
    // Set by zip.read; failed() then reports the size message in place of damage.
    bool tooLarge = false;
    auto failed = [&](const QString &detail) {
        if (tooLarge) {
            *error = Zip::tooLargeMessage();
            return false;
        }
        return damaged(detail);
    };
    QByteArray data;
    // This default stays when there is no _rels/.rels or it names no officeDocument; when several
    // match, the last one wins.
    workbookPart = QStringLiteral("xl/workbook.xml");
    if (int i = zip.find(QStringLiteral("_rels/.rels")); i >= 0) {
        if (!zip.read(i, &data, &tooLarge))
            return failed(QStringLiteral("_rels/.rels"));
        // An empty source part makes the package relationships resolve from the root.
        for (const Relation &r : readRelations(data, QString()))
            if (r.type.endsWith(QLatin1String("/officeDocument")))
                workbookPart = r.target;
    }
    workbookEntry = zip.find(workbookPart);
    if (workbookEntry < 0 || !zip.read(workbookEntry, &workbookBytes, &tooLarge))
        return failed(QStringLiteral("no ") + workbookPart);
    relsPart = relsPartOf(workbookPart);
    relsEntry = zip.find(relsPart);
    if (relsEntry < 0 || !zip.read(relsEntry, &relsBytes, &tooLarge))
        return failed(QStringLiteral("no ") + relsPart);
    rels = readRelations(relsBytes, workbookPart);
    // The worksheet type the workbook itself uses, so its namespace variant is kept; the default
    // remains only when no relationship has one.
    for (const Relation &r : std::as_const(rels))
        if (r.type.endsWith(QLatin1String("/worksheet")))
            worksheetType = r.type;

    QXmlStreamReader xml(workbookBytes);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        // Taken from the first start element, the root.
        if (mainNs.isEmpty())
            mainNs = xml.namespaceUri().toString();
        if (xml.name() != u"sheet")
            continue;
        // Checked before the sheet is added, so the 4097th sheet element fails the read.
        if (sheets.size() >= kMaxSheets) {
            *error = QStringLiteral("工作簿的工作表太多（最多 %1 个），无法处理").arg(kMaxSheets);
            return false;
        }
        SheetRef ref;
        for (const QXmlStreamAttribute &a : xml.attributes()) {
            if (a.name() == u"name") {
                ref.name = a.value().toString();
            } else if (a.name() == u"sheetId") {
                ref.sheetId = a.value().toInt();
            } else if (a.name() == u"state") {
                // A missing state or "visible" is shown; any other value, such as "hidden", hides
                // the sheet.
                ref.hidden = !a.value().isEmpty() && a.value() != u"visible";
            } else if (a.name() == u"id" && !a.namespaceUri().isEmpty()) {
                ref.relId = a.value().toString();
                relPrefix = a.prefix().toString();
                relUri = a.namespaceUri().toString();
            }
        }
        // When no relationship id matches, ref.part and ref.type stay empty.
        for (const Relation &r : std::as_const(rels))
            if (r.id == ref.relId) {
                ref.part = r.target;
                ref.type = r.type;
            }
        sheets.append(ref);
    }
    if (xml.hasError())
        return damaged(xml.errorString());
    // An empty relUri means that no sheet carried a namespaced id.
    if (sheets.isEmpty() || relUri.isEmpty())
        return damaged(QStringLiteral("no sheets"));
    return true;
}

} // namespace Xlsx
