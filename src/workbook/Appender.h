#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Adds rows at the end of one worksheet of an existing workbook. Only the parts that must
// change are written anew: the worksheet, the workbook part (so that the spreadsheet
// program recalculates every formula when it opens the file), and when a sheet is added
// (a copy of the worksheet's old content, or the worksheet itself when the workbook lacks
// it) the workbook's relationships and the content types. Every other part is copied over
// as it is stored, without being unpacked.
namespace Xlsx {

// Told (done, total) as work goes on; return false to stop.
using ProgressFn = std::function<bool(qint64 done, qint64 total)>;

class Appender {
public:
    Appender();
    ~Appender();
    Appender(const Appender &) = delete;
    Appender &operator=(const Appender &) = delete;

    // Reads the workbook's index parts and looks through the worksheet sheetName (any
    // letter case) for its header row and its last row that holds a value. backupName is
    // the sheet that keeps a copy of the old content. On failure *error holds a Chinese
    // message (with details) and *cancelled tells whether progress stopped it.
    bool open(const QString &path, const QString &sheetName, const QString &backupName,
              QString *error, const ProgressFn &progress = {}, bool *cancelled = nullptr);

    bool hasSheet() const;
    QString sheetName() const;   // as the workbook spells it
    bool hasBackupSheet() const; // the workbook holds backupName already
    int lastRow() const;         // 1-based, the last row with a value; 0: none
    QStringList header() const;  // row 1, as wide as the widest row
    QList<QString> sheetNames() const;

    struct Plan {
        QStringList addedTitles;   // put into row 1 after header()
        QList<QStringList> rows;   // placed from lastRow() + 1 on (blank rows allowed)
        QList<bool> figureColumns; // by column: numbers where the text is one
        bool makeBackup = false;   // copy the old content to backupName first
    };
    // Writes the workbook with the plan carried out to outPath. *cutCells counts the
    // texts that were cut at the cell limit.
    bool write(const QString &outPath, const Plan &plan, int *cutCells, QString *error,
               const ProgressFn &progress = {}, bool *cancelled = nullptr);

    // The parts write() changes or adds (for tests and the check afterwards).
    QStringList changedParts() const;

private:
    struct Data;
    std::unique_ptr<Data> d;
};

} // namespace Xlsx
