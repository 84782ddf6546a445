#pragma once

#include "export/TableExport.h"

class CReportList;

// The export command of every list: asks for a file (offering title + ".xlsx"), then
// writes every column but the hidden key column at the end, and the rows in the order
// the list shows them now, through CExcelSheet. Long exports show their progress and
// can be cancelled; the result (or the reason of a failure) is told to the user.
// figureTitles names the columns that hold figures: a workbook gets them as numbers, so
// that they can be summed; every other column stays text.
void ExportListToExcel(CReportList &list, const QString &title,
                       const QStringList &figureTitles = ExportText::figureTitles());

// The list's exported columns and rows, as ExportListToExcel reads them.
ExportTable ReadListTable(const CReportList &list,
                          const QStringList &figureTitles = ExportText::figureTitles());
