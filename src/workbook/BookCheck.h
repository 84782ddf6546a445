#pragma once

#include <QList>
#include <QString>

namespace Xlsx {

// The rows and cells of each worksheet of a workbook, as found by parsing it.
struct SheetCount {
    QString name;
    qint64 rows = 0;
    qint64 cells = 0;
};

// Parses every XML part of the workbook at path (so that a character or a part that a
// reader would stumble over is found) and counts the rows and cells of its worksheets.
bool checkBook(const QString &path, QList<SheetCount> *sheets, QString *error);

} // namespace Xlsx
